// kiv-console: hosts the caching SDK engine and the diagnose plug-in as a
// production service would, and serves console lines from its terminal, its
// standard input, -c options and attach sessions.

#include <poll.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "attach_server.h"
#include "cli_agent_host.h"
#include "console_commands.h"
#include "console_config.h"
#include "console_engine.h"
#include "console_line.h"
#include "console_options.h"
#include "console_plugin.h"
#include "console_signals.h"
#include "interactive_session.h"
#include "kiv_config_check.h"
#include "kiv_exit_status.h"
#include "kiv_logger.h"
#include "kiv_version.h"
#include "metrics_exposer.h"
#include "scripted_session.h"

namespace tarn::kiv {
namespace {

// The history file is kept in the data directory; the interactive session receives dataDir joined
// with this name.
constexpr const char* kHistoryFileName = "console_history";

bool StartConsoleLog(const std::string& logFile)
{
    // The log starts at INFO; InitializeConsoleConfig later moves both the service log and the
    // client log to the level the configuration file names.
    if (Logger::Create(KIV_LOG_INFO, logFile) == nullptr) {
        return false;
    }
    RouteClientLog(KIV_LOG_INFO);
    return true;
}

bool MakeDataDir(const std::string& dir)
{
    std::string partial;
    size_t start = 0;
    // Each prefix is created in turn, like mkdir -p. For a/b/c it tries a, then a/b, then a/b/c;
    // for /x/y the empty prefix before the leading slash is skipped. Existing folders are
    // accepted, and the final stat rejects a path that exists as something other than a directory.
    while (start <= dir.size()) {
        const size_t slash = dir.find('/', start);
        partial = dir.substr(0, slash);
        if (!partial.empty() && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            KIV_SVC_LOG(KIV_LOG_ERROR,
                        "Cannot create the data directory " << partial << ": " << std::strerror(errno) << ".");
            return false;
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    struct stat status {};
    if (stat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "The data directory " << dir << " is not a directory.");
        return false;
    }
    return true;
}

void WaitForStopSignal()
{
    KIV_SVC_LOG(KIV_LOG_INFO, "Input ended; serving attach sessions until SIGTERM or SIGINT.");
    for (;;) {
        pollfd fd{ConsoleSignals::Fd(), POLLIN, 0};
        // Signals that do not stop the console, such as SIGWINCH, are taken and ignored; only
        // SIGINT or SIGTERM returns.
        if (poll(&fd, 1, -1) > 0 && IsStopSignal(ConsoleSignals::Take())) {
            return;
        }
    }
}

// Starts configuration, engine and plug-in; false after logging why.
bool StartHost(const ConsoleOptions& options)
{
    // The data directory comes first because the embedded configuration and the development disk
    // are written into it.
    if (!MakeDataDir(options.dataDir)) {
        return false;
    }
    const bool embedded = options.configPath.empty();
    // Only an operator-named file goes through IsTrustedConfigFile, and it is refused with the
    // problem that check reports; the embedded default is written by this process.
    if (std::string problem; !embedded && !IsTrustedConfigFile(options.configPath, problem)) {
        KIV_SVC_LOG(KIV_LOG_ERROR, problem);
        return false;
    }
    const std::string confPath = embedded ? WriteEmbeddedDefaultConf(options.dataDir) : options.configPath;
    if (confPath.empty() || !InitializeConsoleConfig(confPath)) {
        return false;
    }
    // The development disk is added only with the embedded default. It must come after the
    // settings are loaded, since it edits them.
    if (embedded && !AddDevelopmentDisk(options.dataDir)) {
        return false;
    }
    // Disks added at run time are recorded in an operator's configuration
    // file; the embedded default is rewritten at every start.
    return StartEngine(options.dataDir, embedded ? "" : confPath, options.cluster);
}

int RunConsole(const ConsoleOptions& options)
{
    // The signal pipe exists before any later step, including the engine start; the line loops
    // read from it.
    if (!ConsoleSignals::Install()) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Cannot install the signal handlers.");
        return kExitFailure;
    }
    AttachServer attach;
    if (!options.socketPath.empty()) {
        std::string reason;
        // Listening starts before the engine, so a socket problem ends the run before anything is
        // started. Sessions are served only after attach.Start below, once the commands and the
        // plug-in are in place.
        if (!attach.Listen(options.socketPath, reason)) {
            KIV_SVC_LOG(KIV_LOG_ERROR, "Cannot serve attach sessions: " << reason << ".");
            return kExitFailure;
        }
    }
    if (!StartHost(options)) {
        return kExitFailure;
    }
    ConsoleFacts facts;
    facts.dataDir = options.dataDir;
    facts.embeddedConf = options.configPath.empty();
    facts.attach = options.socketPath.empty() ? nullptr : &attach;
    ApplyConsoleSettings(facts);
    if (!RegisterConsoleCommands(facts)) {
        // From here on the engine is running, so each failure stops it before returning.
        StopEngine();
        return kExitFailure;
    }
    // The plug-in has no configuration of its own; its environment names the
    // results file (see sdk_json_results.h).
    if (!options.jsonResultsPath.empty()) {
        // The variable is set before the plug-in loads, so it is already in the environment when
        // SdkDiagnoseInit runs.
        setenv("KIV_DIAGNOSE_JSON_FILE", options.jsonResultsPath.c_str(), 1);
    }
    if (!LoadDiagnosePlugin(options.pluginPath)) {
        StopEngine();
        return kExitFailure;
    }
    MetricsExposer metrics;
    if (!StartConfiguredMetrics(metrics)) {
        StopEngine();
        return kExitFailure;
    }
    CliAgentSetIdleOutput(
        [](std::string_view text) { KIV_SVC_LOG(KIV_LOG_INFO, "Output outside a console line: " << text); });
    attach.Start();
    // A unit of Type=notify counts as started from here on (no-op outside
    // systemd).
    sd_notify(0, "READY=1\nSTATUS=Serving.");

    // The console's own lines form one session, with its own open cache.
    CliSession session;
    bool failed = false;
    SessionEnd end = SessionEnd::END_OF_INPUT;
    if (!options.lines.empty()) {
        for (const std::string& line : options.lines) {
            // The -c lines run in order. An exit line ends the list early; a failed line only
            // marks the exit status, and the next line still runs. A stop signal ends the list.
            if (IsExitLine(line)) {
                break;
            }
            const LineOutcome outcome = RunConsoleLine(session, line, WriteStdout);
            failed = failed || outcome.failed;
            if (outcome.stop) {
                break;
            }
        }
    } else if (isatty(STDIN_FILENO) != 0) {
        // A terminal gets the interactive session with a history file; otherwise standard input is
        // read as a script.
        end = RunInteractiveSession(options.dataDir + "/" + kHistoryFileName, session);
    } else {
        end = RunScriptedSession(STDIN_FILENO, session, failed);
        // With an attach socket, the end of standard input does not end the service: it keeps
        // serving sessions until a stop signal arrives. An exit line or a signal ends the service
        // at once.
        if (end == SessionEnd::END_OF_INPUT && !options.socketPath.empty()) {
            WaitForStopSignal();
        }
    }

    // Shutdown runs in reverse of the start order: attach sessions first, then metrics, then the
    // engine, which writes memory data to the disks.
    sd_notify(0, "STOPPING=1\nSTATUS=Stopping: writing memory data to the disks.");
    attach.Stop();
    metrics.Stop();
    StopEngine();
    KIV_SVC_LOG(KIV_LOG_INFO, "Console stopped.");
    // Only the console's own lines feed failed; lines run by attach sessions do not change the
    // exit status.
    return failed ? kExitLineFailed : kExitOk;
}

int Main(int argc, char** argv)
{
    ConsoleOptions options;
    std::string error;
    if (!ParseConsoleOptions(argc, argv, options, error)) {
        // Usage errors go to standard error with the usage exit status, before any log is opened.
        std::fprintf(stderr, "kiv-console: %s\nTry 'kiv-console --help'.\n", error.c_str());
        return kExitUsage;
    }
    // Help is checked before version, so with both options only the help is printed; neither one
    // opens the log.
    if (options.showHelp) {
        std::fputs(ConsoleUsage(), stdout);
        return kExitOk;
    }
    if (options.showVersion) {
        std::puts("kiv-console " KIV_VERSION);
        return kExitOk;
    }
    if (!StartConsoleLog(options.logFile)) {
        std::fprintf(stderr, "kiv-console: cannot open log file %s: %s\n", options.logFile.c_str(),
                     std::strerror(errno));
        return kExitFailure;
    }
    // Checking a configuration needs only the log; it neither creates the data directory nor
    // starts the engine.
    if (!options.checkConfigPath.empty()) {
        return CheckConfigFile(options.checkConfigPath) ? kExitOk : kExitFailure;
    }
    const int status = RunConsole(options);
    Logger::Destroy();
    return status;
}

}  // namespace
}  // namespace tarn::kiv

int main(int argc, char** argv)
{
    return tarn::kiv::Main(argc, argv);
}
