#ifndef KIV_CONSOLE_OPTIONS_H
#define KIV_CONSOLE_OPTIONS_H

#include <string>
#include <vector>

namespace tarn::kiv {

struct ConsoleOptions {
    std::string configPath;  // empty: the embedded default configuration
    std::string dataDir = "./kiv-data";
    std::vector<std::string> lines;  // -c: run these and exit
    std::string logFile;             // empty: standard error
    std::string socketPath;          // empty: no attach sessions
    std::string checkConfigPath;     // non-empty: only validate this file
    std::string pluginPath = "libsdk_diagnose.so";
    std::string jsonResultsPath;  // non-empty: the plug-in appends JSON results here
    bool cluster = false;  // join the cluster the configuration describes
    bool showHelp = false;
    bool showVersion = false;
};

// Parses the command line (argv[0] is the program). False with a message in
// error on a usage error.
bool ParseConsoleOptions(int argc, const char* const* argv, ConsoleOptions& options, std::string& error);

const char* ConsoleUsage();

}  // namespace tarn::kiv

#endif
