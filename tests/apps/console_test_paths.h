#ifndef KIV_CONSOLE_TEST_PATHS_H
#define KIV_CONSOLE_TEST_PATHS_H

#include <string>
#include <vector>

#include "kiv_temp_dir.h"

namespace tarn::kiv::test {

// The programs under test, as the build made them.
inline const std::string kConsoleBin = KIV_CONSOLE_BIN;
inline const std::string kCliBin = KIV_CLI_BIN;
inline const std::string kFakePlugin = KIV_FAKE_PLUGIN;

// A configuration that any machine can load: no disk, no memory demand.
inline const std::string kPlainConf = "veyra.mem.size_in_gb = 0\n"
                                      "veyra.disk.path =\n";

// Scripts for the stand-in plug-in and the exit status each ends with: 3
// once any line failed, the following lines still running; out, when not
// empty, is all the script prints.
struct LineStatusCase {
    std::vector<std::string> lines;
    int status;
    std::string out;
};

inline const std::vector<LineStatusCase> kLineStatusCases = {
    {{"sdk echo a"}, 0, "<a>\n"},
    {{"sdk fail", "sdk echo after"}, 3, "failed\n<after>\n"},
    {{"sdk echo a", "sdk fail"}, 3, "<a>\nfailed\n"},
    {{"nope"}, 3, ""},
    {{"sdk echo \"open"}, 3, "Unterminated quote in the line.\n"},
    {{""}, 0, ""},
    {{"help"}, 0, ""},
    {{"sdk fail", "exit", "sdk echo never"}, 3, "failed\n"},
};

// kiv-console with the stand-in plug-in and its data in dir, then args.
inline std::vector<std::string> ConsoleArgs(const TempDir& dir, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{kConsoleBin, "--plugin", kFakePlugin, "--data-dir", dir.File("data")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace tarn::kiv::test

#endif
