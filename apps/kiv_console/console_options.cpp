/*
 * Parses the kiv-console command line into ConsoleOptions and holds its usage text. The flags (-h,
 * --help, --version, --cluster) and the repeatable -c are matched by hand. Every other option is
 * looked up in a table that pairs an option name with a pointer to the ConsoleOptions string it
 * fills, so a new string option needs only a new row. Parsing stops at the first error and leaves
 * a message in error.
 */
#include "console_options.h"

#include <cstring>
#include <string_view>

namespace tarn::kiv {

namespace {
// One row of the table: the option's exact spelling and the ConsoleOptions member, as a pointer to
// member, that receives its value.
struct ValueOption {
    const char* name;
    std::string ConsoleOptions::*field;
};

const ValueOption kValueOptions[] = {
    {"--config", &ConsoleOptions::configPath},
    {"--data-dir", &ConsoleOptions::dataDir},
    {"--log-file", &ConsoleOptions::logFile},
    {"--socket", &ConsoleOptions::socketPath},
    {"--check-config", &ConsoleOptions::checkConfigPath},
    {"--plugin", &ConsoleOptions::pluginPath},
    {"--json-results", &ConsoleOptions::jsonResultsPath},
};
}  // namespace

const char* ConsoleUsage()
{
    return "Usage: kiv-console [OPTION]...\n"
           "Hosts the caching SDK engine and the diagnose plug-in and runs console lines\n"
           "such as \"sdk list\". Reads lines from a terminal with a prompt, or one per\n"
           "input line when standard input is not a terminal.\n"
           "\n"
           "  --config FILE        service configuration (default: the embedded development\n"
           "                       configuration with a file-backed disk in the data directory)\n"
           "  --data-dir DIR       engine state, development disk and history (default ./kiv-data)\n"
           "  --cluster            join the cluster the configuration describes: ZooKeeper at\n"
           "                       veyra.cm.zk_host, partitions over its nodes (node id kept in\n"
           "                       the data directory)\n"
           "  -c LINE              run LINE and exit; repeat for several lines\n"
           "  --log-file FILE      append logs to FILE instead of standard error\n"
           "  --socket PATH        also serve kiv-cli sessions on a Unix socket at PATH, whose\n"
           "                       directory only its owner may write\n"
           "  --check-config FILE  validate FILE, print every error and exit (0 valid, 1 not)\n"
           "  --plugin FILE        diagnose plug-in to load (default libsdk_diagnose.so)\n"
           "  --json-results FILE  append one JSON object per finished benchmark, cachehit,\n"
           "                       cacheresource and trace show to FILE (printed text unchanged)\n"
           "  -h, --help           show this help\n"
           "      --version        print the version and exit\n"
           "\n"
           "Exit status: 0 when every line succeeded; 1 when the console could not start;\n"
           "2 on a usage error; 3 when a line of -c or of standard input failed (a failed\n"
           "SDK call, invalid input, an unknown word); the following lines still run.\n"
           "Ctrl-C cancels the running line; SIGTERM cancels it and stops the console.\n";
}

bool ParseConsoleOptions(int argc, const char* const* argv, ConsoleOptions& options, std::string& error)
{
    // A later option overwrites an earlier one of the same name, so --data-dir a --data-dir b
    // keeps b; only -c accumulates.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            options.showHelp = true;
            continue;
        }
        if (arg == "--version") {
            options.showVersion = true;
            continue;
        }
        if (arg == "--cluster") {
            options.cluster = true;
            continue;
        }
        if (arg == "-c") {
            // The next argument is taken as the line whatever it looks like, so -c --help runs the
            // line --help instead of showing help.
            if (i + 1 >= argc) {
                error = "option -c needs a console line";
                return false;
            }
            options.lines.emplace_back(argv[++i]);
            continue;
        }
        const ValueOption* matched = nullptr;
        std::string value;
        bool hasValue = false;
        for (const ValueOption& option : kValueOptions) {
            const size_t nameLength = std::strlen(option.name);
            if (arg == option.name) {
                matched = &option;
                // The separate form takes the next argument unconditionally: --config --cluster
                // makes --cluster the configuration path. At the end of argv nothing is consumed,
                // and the empty-value check below reports the error.
                if (i + 1 < argc) {
                    value = argv[++i];
                    hasValue = true;
                }
            } else if (arg.size() > nameLength && arg.substr(0, nameLength) == option.name && arg[nameLength] == '=') {
                matched = &option;
                value = arg.substr(nameLength + 1);
                hasValue = true;
            }
            if (matched != nullptr) {
                break;
            }
        }
        if (matched == nullptr) {
            error = "unknown option '" + std::string(arg) + "'";
            return false;
        }
        // A missing value and an empty one, as in --log-file=, are the same usage error.
        if (!hasValue || value.empty()) {
            error = "option " + std::string(matched->name) + " needs a non-empty value";
            return false;
        }
        // The value is written through the pointer to member into the field that the matched row
        // names.
        options.*(matched->field) = value;
    }
    return true;
}

}  // namespace tarn::kiv
