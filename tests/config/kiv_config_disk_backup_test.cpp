// The configuration backup made when a cache disk is added, on its fixed
// paths under /etc/veyra: each test runs in a child process whose private
// mount namespace holds a tmpfs on /etc/veyra, so the machine's own /etc is
// never touched. Covers the backup and its application at the next start,
// a second disk before that start, failures, a full file system, and a
// process killed before each of its file-changing system calls.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kiv_config.h"
#include "kiv_loop_device.h"
#include "kiv_mount_namespace.h"
#include "kiv_service_log_capture.h"
#include "kiv_temp_dir.h"

namespace tarn::kiv {
namespace {

using test::ServiceLogCapture;
using test::TempDir;

const std::string kDir = "/etc/veyra/";
const std::string kConf = kDir + "veyra.conf";
const std::string kBak = kDir + "veyra.conf.bak";
const std::string kInit = kDir + "veyra.conf.bak.init";
const std::string kInitTmp = kDir + "veyra.conf.bak.init.tmp";
constexpr uint64_t kRoomyBytes = 1 << 20;

bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

bool WriteText(const std::string& path, const std::string& text)
{
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return (std::fclose(file) == 0) && written;
}

// Collects failures inside the child process, where test assertions would
// be lost.
class ChildChecks {
public:
    void Expect(bool ok, const std::string& what)
    {
        if (!ok) {
            mFailures += what + "\n";
        }
    }
    void ExpectText(const std::string& path, const std::string& expected)
    {
        const std::string actual = TempDir::ReadFile(path);
        Expect(actual == expected, path + " holds [" + actual + "], expected [" + expected + "]");
    }
    void ExpectLogged(const ServiceLogCapture& log, const std::string& message)
    {
        for (const std::string& logged : log.Messages()) {
            if (logged == message) {
                return;
            }
        }
        Expect(false, "not logged: " + message);
    }
    void ExpectNoLeftovers(bool bakExpected)
    {
        Expect(Exists(kBak) == bakExpected, kBak + (bakExpected ? " missing" : " left behind"));
        Expect(!Exists(kInit), kInit + " left behind");
        Expect(!Exists(kInitTmp), kInitTmp + " left behind");
    }
    const std::string& Failures() const { return mFailures; }

private:
    std::string mFailures;
};

// Runs body against a fresh tmpfs of `bytes` on /etc/veyra and reports its
// failures as test failures.
void RunOnPrivateEtc(uint64_t bytes, const std::function<void(ChildChecks&)>& body)
{
    const test::PrivateRunResult result = test::RunWithPrivateTmpfs("/etc/veyra", bytes, [&body] {
        ChildChecks checks;
        body(checks);
        return checks.Failures();
    });
    if (!result.skipReason.empty()) {
        GTEST_SKIP() << "the backup works on fixed paths under /etc/veyra, which are replaced by a private tmpfs: "
                     << result.skipReason;
    }
    EXPECT_EQ(result.failures, "");
}

std::string Join(const std::vector<std::string>& paths)
{
    std::string text;
    for (const std::string& path : paths) {
        text += (text.empty() ? "" : ":") + path;
    }
    return text;
}

std::string Conf(const std::string& diskPaths)
{
    return "veyra.mem.size_in_gb = 0\nveyra.disk.path = " + diskPaths + "\nveyra.net.data.ip_mask = 127.0.0.0/8\n";
}

TEST(KivConfigDiskBackupTest, BackupHoldsTheNewDiskAndTheNextStartAppliesIt)
{
    RunOnPrivateEtc(kRoomyBytes, [](ChildChecks& checks) {
        ServiceLogCapture log;
        checks.Expect(WriteText(kConf, Conf("/dev/sdb")), "cannot write " + kConf);
        Ref<KivConfig> holder = MakeRef<KivConfig>();

        checks.Expect(holder->CreateDiskConfBak("/dev/sdc") == KivConfig::KIV_CONF_OK, "first disk not added");
        checks.ExpectText(kConf, Conf("/dev/sdb"));  // the live file waits for the next start
        checks.ExpectText(kBak, Conf("/dev/sdb:/dev/sdc"));
        checks.ExpectNoLeftovers(true);
        checks.ExpectLogged(log, "Finish to backup disk config.");

        // A second disk before the next start keeps the first.
        checks.Expect(holder->CreateDiskConfBak("/dev/sdd") == KivConfig::KIV_CONF_OK, "second disk not added");
        checks.ExpectText(kBak, Conf("/dev/sdb:/dev/sdc:/dev/sdd"));

        holder->BakFileProcess(kConf);
        checks.ExpectText(kConf, Conf("/dev/sdb:/dev/sdc:/dev/sdd"));
        checks.ExpectNoLeftovers(false);

        // A complete "veyra.conf.bak.init" left by an addition stopped just
        // before its last rename is the newest configuration: it is kept too.
        checks.Expect(WriteText(kInit, Conf("/dev/sdb:/dev/sde")), "cannot write " + kInit);
        checks.Expect(holder->CreateDiskConfBak("/dev/sdf") == KivConfig::KIV_CONF_OK, "third disk not added");
        checks.ExpectText(kBak, Conf("/dev/sdb:/dev/sde:/dev/sdf"));
        checks.ExpectNoLeftovers(true);
    });
}

TEST(KivConfigDiskBackupTest, FailuresLeaveTheConfigurationAndNoPartialBackup)
{
    struct FailureCase {
        std::string name;
        std::string conf;  // empty: no configuration file
        std::string diskPath;
        std::string message;
    };
    const std::vector<FailureCase> cases = {
        {"no configuration file", "", "/dev/sdc", "Backup config file failed."},
        {"no disk line", "veyra.mem.size_in_gb = 0\n", "/dev/sdc", "Add disk path to config file failed."},
        {"path with a colon", Conf("/dev/sdb"), "/dev/sdc:/dev/sdd", "Add disk path to config file failed."},
    };
    RunOnPrivateEtc(kRoomyBytes, [&cases](ChildChecks& checks) {
        ServiceLogCapture log;
        for (const FailureCase& c : cases) {
            std::remove(kConf.c_str());
            if (!c.conf.empty()) {
                checks.Expect(WriteText(kConf, c.conf), "cannot write " + kConf);
            }
            log.Clear();
            Ref<KivConfig> holder = MakeRef<KivConfig>();
            checks.Expect(holder->CreateDiskConfBak(c.diskPath) == KivConfig::KIV_CONF_FILE_FAILED,
                          c.name + ": not refused");
            checks.ExpectLogged(log, c.message);
            checks.ExpectText(kConf, c.conf);
            checks.ExpectNoLeftovers(false);
        }
    });
}

// A mount point can be neither renamed nor replaced by a rename: a file bound
// onto "veyra.conf.bak" makes the last step of an addition and the recovery
// at start-up fail for real, which the operator must be able to find in the log.
TEST(KivConfigDiskBackupTest, BackupPinnedInPlaceIsReported)
{
    RunOnPrivateEtc(kRoomyBytes, [](ChildChecks& checks) {
        ServiceLogCapture log;
        const std::string pinned = kDir + "pinned.conf";
        checks.Expect(WriteText(kConf, Conf("/dev/sdb")) && WriteText(pinned, Conf("/dev/sdb:/dev/sdc")) &&
                          WriteText(kBak, ""),
                      "cannot write the configuration files");
        if (mount(pinned.c_str(), kBak.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            checks.Expect(false, "cannot bind " + pinned + " onto " + kBak);
            return;
        }
        Ref<KivConfig> holder = MakeRef<KivConfig>();

        checks.Expect(holder->CreateDiskConfBak("/dev/sdd") == KivConfig::KIV_CONF_FILE_FAILED, "addition not refused");
        checks.ExpectLogged(log, "Rename backup config file failed.");
        checks.ExpectText(kConf, Conf("/dev/sdb"));
        checks.ExpectText(kBak, Conf("/dev/sdb:/dev/sdc"));
        checks.Expect(!Exists(kInit) && !Exists(kInitTmp), "partial backup left behind");

        log.Clear();
        holder->BakFileProcess(kConf);
        checks.ExpectLogged(log, "Replace bak path to conf path failed!");
        checks.ExpectText(kBak, Conf("/dev/sdb:/dev/sdc"));
    });
}

TEST(KivConfigDiskBackupTest, FullFileSystemFailsAndKeepsTheOldConfiguration)
{
    // Two pages of room. A two-page configuration cannot be copied at all;
    // a one-page one is copied, but the copy one path longer does not fit.
    constexpr size_t kPage = 4096;
    struct FullCase {
        std::string name;
        size_t confBytes;
        std::string message;
    };
    const std::vector<FullCase> cases = {
        {"copy", kPage + 100, "Backup config file failed."},
        {"rewrite", kPage, "Add disk path to config file failed."},
    };
    for (const FullCase& c : cases) {
        SCOPED_TRACE(c.name);
        RunOnPrivateEtc(2 * kPage, [&c](ChildChecks& checks) {
            ServiceLogCapture log;
            const std::string head = Conf("/dev/sdb");
            const std::string conf = head + std::string(c.confBytes - head.size() - 1, '#') + "\n";
            checks.Expect(WriteText(kConf, conf), "cannot write " + kConf);
            Ref<KivConfig> holder = MakeRef<KivConfig>();
            checks.Expect(holder->CreateDiskConfBak("/dev/sdc") == KivConfig::KIV_CONF_FILE_FAILED,
                          "a full file system was not reported");
            checks.ExpectLogged(log, c.message);
            checks.ExpectText(kConf, conf);
            checks.ExpectNoLeftovers(false);
            holder->BakFileProcess(kConf);
            checks.ExpectText(kConf, conf);
        });
    }
}

// System calls that change files or their names.
bool ChangesFiles(uint64_t nr)
{
    switch (nr) {
        case SYS_open:
        case SYS_openat:
        case SYS_creat:
        case SYS_write:
        case SYS_pwrite64:
        case SYS_writev:
        case SYS_fsync:
        case SYS_fdatasync:
        case SYS_close:
        case SYS_rename:
        case SYS_renameat:
        case SYS_renameat2:
        case SYS_unlink:
        case SYS_unlinkat:
        case SYS_ftruncate:
        case SYS_truncate:
            return true;
        default:
            return false;
    }
}

struct TracedRun {
    bool finished = false;  // the action ran to its end before the chosen call
    int exitCode = -1;
    std::string error;
};

// Runs action in a traced child process and kills it (SIGKILL, nothing is
// cleaned up) just before its file-changing system call number `stopAt`
// (counted from 0). Calls made before the action starts count as well.
TracedRun RunUntilFileChange(size_t stopAt, const std::function<int()>& action)
{
    TracedRun run;
    const pid_t pid = fork();
    if (pid < 0) {
        run.error = "fork failed";
        return run;
    }
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        _exit(action());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) ||
        ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        run.error = "cannot trace the child process";
        return run;
    }
    size_t seen = 0;
    int signal = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, signal) != 0 || waitpid(pid, &status, 0) != pid) {
            run.error = "lost the traced child process";
            return run;
        }
        signal = 0;
        if (WIFEXITED(status)) {
            run.finished = true;
            run.exitCode = WEXITSTATUS(status);
            return run;
        }
        if (WIFSIGNALED(status)) {
            run.error = "the traced child died of signal " + std::to_string(WTERMSIG(status));
            return run;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(status);  // an ordinary signal: deliver it
            continue;
        }
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), &info) <= 0) {
            run.error = "cannot read the traced system call";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return run;
        }
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY || !ChangesFiles(info.entry.nr)) {
            continue;
        }
        if (seen++ == stopAt) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return run;
        }
    }
}

TEST(KivConfigDiskBackupTest, KilledAtAnyStepTheNextStartFindsTheOldOrTheNewConfiguration)
{
    // The configurations name real raw devices, so that the next start,
    // which validates every disk, succeeds with either of them.
    std::string reason;
    if (!test::LoopDevice::CanCreate(reason)) {
        GTEST_SKIP() << "the configurations name loop block devices: " << reason;
    }
    std::vector<std::unique_ptr<test::LoopDevice>> devices;
    for (int i = 0; i < 3; ++i) {
        test::LoopDeviceOptions options;
        options.sizeBytes = 1 << 20;
        devices.push_back(test::LoopDevice::Create(options, reason));
        ASSERT_NE(devices.back(), nullptr) << reason;
    }
    const std::string a = devices[0]->Path();
    const std::string b = devices[1]->Path();
    const std::string c = devices[2]->Path();

    // Adding disk c, starting from a configuration with disk a alone, or
    // with a backup that already adds disk b and awaits the next start.
    struct StartState {
        std::string name;
        std::string bak;  // empty: none
        std::vector<std::string> validOutcomes;
    };
    const std::vector<StartState> states = {
        {"configuration only", "", {a, a + ":" + c}},
        {"backup pending", Conf(a + ":" + b), {a + ":" + b, a + ":" + b + ":" + c}},
    };
    for (const StartState& state : states) {
        SCOPED_TRACE(state.name);
        RunOnPrivateEtc(kRoomyBytes, [&](ChildChecks& checks) {
            bool finished = false;
            for (size_t stopAt = 0; !finished && stopAt < 1000; ++stopAt) {
                const std::string step = state.name + ", killed before file change " + std::to_string(stopAt) + ": ";
                for (const std::string& path : {kConf, kBak, kInit, kInitTmp}) {
                    std::remove(path.c_str());
                }
                checks.Expect(WriteText(kConf, Conf(a)), step + "cannot write " + kConf);
                if (!state.bak.empty()) {
                    checks.Expect(WriteText(kBak, state.bak), step + "cannot write " + kBak);
                }
                const TracedRun run = RunUntilFileChange(stopAt,
                                                         [&c] { return MakeRef<KivConfig>()->CreateDiskConfBak(c); });
                if (!run.error.empty()) {
                    checks.Expect(false, step + run.error);
                    return;
                }
                finished = run.finished;
                if (finished) {
                    checks.Expect(run.exitCode == KivConfig::KIV_CONF_OK, step + "the addition failed");
                }

                // The next start.
                Ref<KivConfig> holder = MakeRef<KivConfig>();
                checks.Expect(holder->Initialize(kConf) == KivConfig::KIV_CONF_OK, step + "the next start failed");
                const std::string conf = TempDir::ReadFile(kConf);
                std::string found;
                for (const std::string& outcome : state.validOutcomes) {
                    found = conf == Conf(outcome) ? outcome : found;
                }
                checks.Expect(!found.empty(), step + "the next start found [" + conf + "]");
                checks.Expect(!finished || found == state.validOutcomes.back(), step + "the new disk is missing");
                checks.Expect(Join(holder->mDaemonConfig.diskPaths) == found,
                              step + "the next start uses the disks " + Join(holder->mDaemonConfig.diskPaths));
                checks.ExpectNoLeftovers(false);
            }
            checks.Expect(finished, state.name + ": the addition never finished");
        });
    }
}

}  // namespace
}  // namespace tarn::kiv
