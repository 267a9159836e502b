/*
 * Runs the diagnose tool's object commands (put, get, stat, exist, delete, load, listall) through
 * the plugin fixture. For each command line it checks the printed texts, the SDK calls the fixture
 * records and any file the command writes. Failure tables pass CommandCase entries to
 * ExpectCommand. Each entry pairs arguments with injected SDK results, expected texts and expected
 * calls. A second fixture calls ReadValueFile and OpenValueOutput directly on FIFOs, pipes,
 * devices, sockets and directories, timing each read to show that the time-out and the cancel
 * descriptor bound the waits.
 */
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "kiv_temp_dir.h"
#include "plugin_fixture.h"
#include "sdk_object_file.h"

namespace tarn::kiv::testing {
namespace {

using Texts = std::vector<std::string>;
using test::TempDir;

class SdkObjectCommandTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        // An ASSERT in SetUp stops the test before its body when the scratch directory could not
        // be made.
        ASSERT_TRUE(mDir.Valid()) << mDir.Error();
        // The 7 passed here reappears as the first field of every recorded call, as in "KivPut 7
        // k1 4 65539:0".
        OpenCache(7);
    }

    TempDir mDir{"sdk_objects"};
};

// Copies at most sizeof(key) - 1 bytes, and because info starts zeroed the last byte stays a
// terminator, so a longer key is cut rather than overrunning the array.
ObjInfo MakeInfo(const std::string& key, uint32_t size, time_t time)
{
    ObjInfo info{};
    std::strncpy(info.key, key.c_str(), sizeof(info.key) - 1);
    info.size = size;
    info.time = time;
    return info;
}

// Builds the expected time text the way the command gets it from ctime_r, trailing newline
// included, so expectations follow the local time zone instead of fixed strings.
std::string CtimeText(time_t time)
{
    char text[64];
    return ctime_r(&time, text);
}

TEST_F(SdkObjectCommandTest, PutStoresTheFileFromTheComputedLocation)
{
    ASSERT_TRUE(mDir.WriteFile("v", "0123456789"));
    // The put record shows this location as 65539:0 (0x10003), while the command's last argument 3
    // goes only to KivCalcLocation; just 3 is printed after "Location info".
    Sdk().calculatedLocation = ObjLocation{{0x10003, 0}};
    EXPECT_EQ(Run({"put", "k1", mDir.File("v"), "4", "3"}),
              (Texts{"Location info: 3.\n", "Put value success, key:k1, length:4.\n"}));
    EXPECT_EQ(Sdk().calls, (Texts{"KivCalcLocation 7 3", "KivPut 7 k1 4 65539:0"}));
    // Length 4 of a 10-byte file sends only its first four bytes.
    EXPECT_EQ(Sdk().putData, "0123");
}

TEST_F(SdkObjectCommandTest, PutOfLengthZeroStoresAnEmptyObject)
{
    ASSERT_TRUE(mDir.WriteFile("empty", ""));
    EXPECT_EQ(Run({"put", "k1", mDir.File("empty"), "0", "0"}),
              (Texts{"Location info: 0.\n", "Put value success, key:k1, length:0.\n"}));
    EXPECT_EQ(Sdk().putData, "");
}

TEST_F(SdkObjectCommandTest, PutFailures)
{
    ASSERT_TRUE(mDir.WriteFile("v", "0123456789"));
    const std::string file = mDir.File("v");
    // Argument checks (malformed, negative, overflowing, over 1073741824 bytes, longer than the
    // 10-byte file) fail with empty call lists, so they run before any SDK call; a missing file or
    // a directory is only found after KivCalcLocation, and errno 21 is Linux's EISDIR from reading
    // a directory that did open. With no calculatedLocation set, location 0 is printed and passed
    // on.
    const CommandCase cases[] = {
        {{"put", "k1", file, "4x", "3"}, {}, {"Invalid input.\n"}, {}},
        {{"put", "k1", file, "4", "-3"}, {}, {"Invalid input.\n"}, {}},
        {{"put", "k1", file, "99999999999999999999", "3"}, {}, {"Invalid input.\n"}, {}},
        {{"put", "k1", file, "1073741825", "3"},
         {},
         {"Invalid length 1073741825, the largest object is 1073741824 bytes.\n"},
         {}},
        {{"put", "k1", file, "11", "3"}, {}, {"Invalid length 11, file " + file + " holds only 10 bytes.\n"}, {}},
        {{"put", "k1", file, "4", "3"},
         {{"KivCalcLocation", 2}},
         {"Calculate location failed, result:2.\n"},
         {"KivCalcLocation 7 3"}},
        {{"put", "k1", mDir.File("missing"), "4", "3"},
         {},
         {"Location info: 0.\n", "fopen file failed, file: " + mDir.File("missing") + ".\n"},
         {"KivCalcLocation 7 3"}},
        {{"put", "k1", mDir.Path(), "4", "3"},
         {},
         {"Location info: 0.\n", "Read value from file failed, errno:21.\n"},
         {"KivCalcLocation 7 3"}},
        {{"put", "k1", file, "4", "3"},
         {{"KivPut", 4}},
         {"Location info: 0.\n", "Failed to put a value, result:4.\n"},
         {"KivCalcLocation 7 3", "KivPut 7 k1 4 0:0"}},
    };
    for (const CommandCase& c : cases) {
        ExpectCommand(c);
    }
}

TEST_F(SdkObjectCommandTest, GetWritesWhatTheSdkPlaced)
{
    Sdk().storedValue = "abc";
    const std::string out = mDir.File("out");
    EXPECT_EQ(Run({"get", "k1", "2", "8", "5", out}),
              Texts{"Get value success, key:k1, offset:2, length:8, realLen:3, location:5.\n"});
    // Offset 2 and length 8 pass through unchanged, but the SDK supplies 3 bytes, so realLen is 3
    // and the output file holds exactly "abc".
    EXPECT_EQ(Sdk().calls, Texts{"KivGet 7 k1 2 8 5:0 8"});
    EXPECT_EQ(TempDir::ReadFile(out), "abc");
}

TEST_F(SdkObjectCommandTest, GetNeverWritesMoreThanItAskedFor)
{
    Sdk().storedValue = "abcdefgh";
    // The fake reports 1000 bytes where 4 were asked for; realLen and the written data must both
    // be clamped to the requested 4.
    Sdk().reportedLength = 1000;
    const std::string out = mDir.File("out");
    EXPECT_EQ(Run({"get", "k1", "0", "4", "0", out}),
              Texts{"Get value success, key:k1, offset:0, length:4, realLen:4, location:0.\n"});
    EXPECT_EQ(TempDir::ReadFile(out), "abcd");
}

TEST_F(SdkObjectCommandTest, GetFailures)
{
    const std::string out = mDir.File("out");
    const std::string unreachable = mDir.File("missing/out");
    // A leading space, a plus sign and a hex prefix are each rejected, so numbers must be plain
    // decimal digits; the unreachable output path fails with no KivGet call, so the output file is
    // opened first.
    const CommandCase cases[] = {
        {{"get", "k1", " 0", "4", "0", out}, {}, {"Invalid input.\n"}, {}},
        {{"get", "k1", "0", "+4", "0", out}, {}, {"Invalid input.\n"}, {}},
        {{"get", "k1", "0", "4", "0x1", out}, {}, {"Invalid input.\n"}, {}},
        {{"get", "k1", "0", "2000000000", "0", out},
         {},
         {"Invalid length 2000000000, the largest object is 1073741824 bytes.\n"},
         {}},
        {{"get", "k1", "0", "4", "0", unreachable}, {}, {"fopen file failed, file:" + unreachable + ".\n"}, {}},
        {{"get", "k1", "0", "4", "0", out},
         {{"KivGet", 3}},
         {"Failed to get a value, result:3.\n"},
         {"KivGet 7 k1 0 4 0:0 4"}},
    };
    for (const CommandCase& c : cases) {
        ExpectCommand(c);
    }
}

TEST_F(SdkObjectCommandTest, GetOfAFullDeviceReportsTheWriteError)
{
    Sdk().storedValue = "abc";
    // /dev/full opens but every write fails with ENOSPC (errno 28 on Linux), so the success line
    // still prints before the write error.
    EXPECT_EQ(Run({"get", "k1", "0", "3", "0", "/dev/full"}),
              (Texts{"Get value success, key:k1, offset:0, length:3, realLen:3, location:0.\n",
                     "fwrite value to file failed, errno:28.\n"}));
}

TEST_F(SdkObjectCommandTest, StatEndsWithAnEmptyLine)
{
    Sdk().statInfo = MakeInfo("ignored", 42, 1700000000);
    const std::string output = RunForOutput({"stat", "k1", "9"});
    // The ctime text already ends in a newline and the command adds one more, hence the blank last
    // line; the key shown is the command's k1, not the "ignored" key the SDK returned.
    EXPECT_EQ(output, "Get key stat success.\nkey:k1, location:9, size:42, time:" + CtimeText(1700000000) + "\n");
    EXPECT_EQ(output.substr(output.size() - 2), "\n\n");
    EXPECT_EQ(Sdk().calls, Texts{"KivStat 7 k1 9:0"});
}

TEST_F(SdkObjectCommandTest, StatOfATimeCtimeCannotShowPrintsTheNumber)
{
    // INT64_MAX seconds lies past any year ctime_r can format, so the raw number is printed
    // instead.
    Sdk().statInfo = MakeInfo("k1", 1, INT64_MAX);
    EXPECT_EQ(Run({"stat", "k1", "9"}),
              (Texts{"Get key stat success.\n", "key:k1, location:9, size:1, time:9223372036854775807\n\n"}));
}

TEST_F(SdkObjectCommandTest, SimpleObjectCommands)
{
    // The first member sets the fake's existFlag before each case: 1 gives exist:true, 0 gives
    // exist:false; the negative, space-led and empty locations are rejected before any call.
    const std::pair<uint8_t, CommandCase> cases[] = {
        {0, {{"stat", "k1", "9"}, {{"KivStat", 3}}, {"Failed to get key stat, result:3.\n"}, {"KivStat 7 k1 9:0"}}},
        {0, {{"stat", "k1", "-9"}, {}, {"Invalid input.\n"}, {}}},
        {1,
         {{"exist", "k1", "4"},
          {},
          {"Exist key success, key:k1, location:4, exist:true.\n"},
          {"KivBatchExist 7 k1 4:0 1 0"}}},
        {0,
         {{"exist", "k1", "4"},
          {},
          {"Exist key success, key:k1, location:4, exist:false.\n"},
          {"KivBatchExist 7 k1 4:0 1 0"}}},
        {0,
         {{"exist", "k1", "4"},
          {{"KivBatchExist", 2}},
          {"Failed to exist key, result:2.\n"},
          {"KivBatchExist 7 k1 4:0 1 0"}}},
        {0, {{"exist", "k1", " 4"}, {}, {"Invalid input.\n"}, {}}},
        {0, {{"delete", "k1", "4"}, {}, {"Delete key success, key:k1, location:4.\n"}, {"KivDelete 7 k1 4:0"}}},
        {0,
         {{"delete", "k1", "4"}, {{"KivDelete", 3}}, {"Failed to delete, keyk1, result:3.\n"}, {"KivDelete 7 k1 4:0"}}},
        {0, {{"delete", "k1", ""}, {}, {"Invalid input.\n"}, {}}},
    };
    for (const auto& [existFlag, command] : cases) {
        Sdk().existFlag = existFlag;
        ExpectCommand(command);
    }
}

TEST_F(SdkObjectCommandTest, LoadWaitsForTheCompletion)
{
    struct Case {
        int32_t requestResult;
        int32_t completion;
        Texts expectedTexts;
    };
    // A nonzero completion after a successful request prints "Load failed;", a nonzero request
    // result prints "Load failed,", so the text shows which stage failed; each case still records
    // exactly one KivLoad.
    const Case cases[] = {
        {0, 0, {"Load success, key:k1.\n"}},
        {0, 12, {"Load failed; key:k1, result:12.\n"}},
        {3, 0, {"Load failed, key:k1, result:3.\n"}},
    };
    for (const Case& c : cases) {
        // Clearing calls and replacing results each round keeps one case's injected failure out of
        // the next.
        Sdk().calls.clear();
        Sdk().results = {{"KivLoad", c.requestResult}};
        Sdk().loadCompletion = c.completion;
        EXPECT_EQ(Run({"load", "k1", "1", "2", "3"}), c.expectedTexts);
        EXPECT_EQ(Sdk().calls, Texts{"KivLoad 7 k1 1 2 3:0"});
    }
    // A trailing space on the last number is rejected as well.
    EXPECT_EQ(Run({"load", "k1", "1", "2", "3 "}), Texts{"Invalid input.\n"});
}

TEST_F(SdkObjectCommandTest, ListAllPrintsEveryObjectAndReleasesTheList)
{
    ObjInfo unterminated = MakeInfo("", 5, 1700000000);
    // Filling the whole key array leaves no terminator; the expected line holds exactly 256 'z's,
    // so the printed key is bounded by the array, not by a terminator.
    std::memset(unterminated.key, 'z', sizeof(unterminated.key));
    Sdk().listed = {MakeInfo("p/a", 3, 1700000000), unterminated};
    EXPECT_EQ(Run({"listall", "p/"}),
              (Texts{"List all success, obj num: 2.\n", "Object#0: key:p/a, size:3, time:" + CtimeText(1700000000),
                     "Object#1: key:" + std::string(256, 'z') + ", size:5, time:" + CtimeText(1700000000)}));
    // The list is freed after a successful listing.
    EXPECT_EQ(Sdk().calls, (Texts{"KivListAll 7 p/", "KivFreeListResources"}));
}

TEST_F(SdkObjectCommandTest, ListAllOfNothingStillReleases)
{
    // Even an empty listing is followed by the free call.
    EXPECT_EQ(Run({"listall", "none/"}), Texts{"List all success, obj num: 0.\n"});
    EXPECT_EQ(Sdk().calls, (Texts{"KivListAll 7 none/", "KivFreeListResources"}));
    Sdk().calls.clear();
    Sdk().results["KivListAll"] = 1;
    // When KivListAll fails, only its result is printed and no free is recorded.
    EXPECT_EQ(Run({"listall", "none/"}), Texts{"Failed to list all, result:1.\n"});
    EXPECT_EQ(Sdk().calls, Texts{"KivListAll 7 none/"});
}

}  // namespace
}  // namespace tarn::kiv::testing

namespace tarn::kiv::testing {
namespace {

// Special files as put's source: each ends with one clear outcome, and none
// hangs (the whole table runs within a few time-outs).
class ValueFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mDir.Valid()) << mDir.Error(); }

    // Reads 6 bytes with a 300 ms time-out.
    diagnose::ValueRead Read(const std::string& path, std::string& value, int& error, int cancelFd = -1)
    {
        // Sizing the string first gives ReadValueFile a writable buffer of the requested length.
        value.assign(6, '\0');
        return diagnose::ReadValueFile(path, value.data(), value.size(), 300, cancelFd, error);
    }

    test::TempDir mDir{"sdk_value_file"};
};

TEST_F(ValueFileTest, SpecialFilesEndWithOneOutcome)
{
    using diagnose::ValueRead;
    const std::string fifo = mDir.File("fifo");
    // A FIFO with no writer would block a plain blocking open; this case expects TIMED_OUT
    // instead.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = mDir.File("sock");
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    // Binding creates the socket file on disk, giving a path that exists yet cannot be opened for
    // reading.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    struct Case {
        std::string path;
        ValueRead outcome;
        int error;
        std::string value;
    };
    // The directory opens but its read fails with EISDIR, reported as SHORT; the socket path fails
    // to open with ENXIO, the missing path with ENOENT.
    const Case cases[] = {
        {fifo, ValueRead::TIMED_OUT, 0, ""},  // no writer ever comes
        {"/dev/zero", ValueRead::OK, 0, std::string(6, '\0')},
        {"/dev/null", ValueRead::SHORT, 0, ""},  // a device at its end
        {mDir.Path(), ValueRead::SHORT, EISDIR, ""},
        {socketPath, ValueRead::OPEN_FAILED, ENXIO, ""},
        {mDir.File("missing"), ValueRead::OPEN_FAILED, ENOENT, ""},
    };
    for (const Case& c : cases) {
        std::string value;
        // Starting at -1 shows the error is written on every outcome, including 0 for OK and
        // TIMED_OUT.
        int error = -1;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Read(c.path, value, error), c.outcome) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
        // Two seconds against a 300 ms time-out catches any read that hangs.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.path;
        if (c.outcome == ValueRead::OK) {
            EXPECT_EQ(value, c.value) << c.path;
        }
    }
    close(listener);
}

TEST_F(ValueFileTest, PipeDeliversInPiecesOrIsCancelled)
{
    using diagnose::ValueRead;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Reopens the pipe's read end through /proc so ReadValueFile can be given a path.
    const std::string path = "/proc/self/fd/" + std::to_string(pipeFds[0]);
    // Each piece comes within the time-out, the whole value after more than it.
    std::thread writer([&pipeFds] {
        for (const char* piece : {"ab", "cd", "ef"}) {
            // Pieces come 150 ms apart, 450 ms in all: longer than the 300 ms time-out overall but
            // shorter for each gap, so an OK result shows the wait restarts whenever data arrives.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            ASSERT_EQ(write(pipeFds[1], piece, 2), 2);
        }
    });
    std::string value;
    int error = 0;
    EXPECT_EQ(Read(path, value, error), ValueRead::OK);
    writer.join();
    EXPECT_EQ(value, "abcdef");

    // Cancelled while waiting: the cancel descriptor ends the wait at once.
    const int cancel = eventfd(1, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Read(path, value, error, cancel), ValueRead::CANCELLED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    close(cancel);

    // The writer's end before the whole value: a short read.
    ASSERT_EQ(write(pipeFds[1], "xy", 2), 2);
    // Closing the only write end gives end-of-file after 2 of the 6 bytes: SHORT with error 0.
    close(pipeFds[1]);
    EXPECT_EQ(Read(path, value, error), ValueRead::SHORT);
    EXPECT_EQ(error, 0);
    close(pipeFds[0]);
}

TEST_F(ValueFileTest, OutputFifoWithoutReaderIsRefusedAtOnce)
{
    const std::string fifo = mDir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Clearing errno makes sure the ENXIO checked below comes from this open.
    errno = 0;
    // A non-blocking write-only open of a FIFO with no reader fails with ENXIO, so expecting it
    // shows the output open refuses rather than waits for a reader.
    EXPECT_EQ(diagnose::OpenValueOutput(fifo), nullptr);
    EXPECT_EQ(errno, ENXIO);
    std::FILE* file = diagnose::OpenValueOutput(mDir.File("out"));
    ASSERT_NE(file, nullptr);
    std::fclose(file);
}

}  // namespace
}  // namespace tarn::kiv::testing
