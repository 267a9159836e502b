/*
 * Checks a service configuration file the way the start would read it, collecting every problem
 * rather than stopping at the first. CheckServiceConfigFile checks who may change the files, then
 * switches to a pending backup if one exists. It reads that file into the process-wide store,
 * counts unknown keys and refused values, and surveys the configured disks. Each finding is
 * printed as it is found; a closing line sums up the kinds of problem with their counts. Only when
 * nothing was found are the machine-specific settings derived.
 */
#include "kiv_config_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "kiv_config.h"
#include "kiv_disk_survey.h"
#include "kiv_file_util.h"
#include "kiv_logger.h"
#include "kiv_safe_path.h"
#include "kiv_str_util.h"

namespace tarn::kiv {
namespace {

constexpr const char* kDiskPathKey = "veyra.disk.path";

bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The file the start would read for path: recovery first promotes
// "veyra.conf.bak.init" to "veyra.conf.bak", then puts that in place of path.
std::string PendingBackupOf(const std::string& path)
{
    // The order matters: ".bak.init" is looked at first because recovery promotes it before using
    // ".bak", so when both exist it is the one the start ends up reading.
    for (const char* name : {KivConfig::kConfBakInitName, KivConfig::kConfBakName}) {
        const std::string backup = FileUtil::PathBeside(path, name);
        if (Exists(backup)) {
            return backup;
        }
    }
    return "";
}

std::string JoinLines(const std::vector<uint32_t>& lines)
{
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        // For {3, 7, 9}: i=0 adds "3", i=1 adds ", 7", and i=2 (the last) adds " and 9", giving
        // "3, 7 and 9"; {4} gives "4".
        text += (i == 0 ? "" : i + 1 == lines.size() ? " and " : ", ") + std::to_string(lines[i]);
    }
    return text;
}

std::string Plural(size_t count, const std::string& word)
{
    // Plural(1, "line") gives "1 line"; Plural(3, "unknown key") gives "3 unknown keys".
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

std::vector<std::string> ConfiguredDiskPaths(Configuration& store)
{
    // A value of spaces only gives no paths. "/dev/a::/dev/b" keeps an empty middle piece, which
    // the survey reports as a missing path. A trailing ":" adds nothing.
    const std::string text = StrUtil::TrimSpaces(store.GetStr(kDiskPathKey, ""));
    std::vector<std::string> paths;
    if (!text.empty()) {
        StrUtil::Split(text, ":", paths);
    }
    return paths;
}

}  // namespace

bool IsTrustedConfigFile(const std::string& path, std::string& problem)
{
    // Missing files are skipped; the first refused file ends the loop, so problem names only that
    // one.
    for (const std::string& file : {path, FileUtil::PathBeside(path, KivConfig::kConfBakInitName),
                                    FileUtil::PathBeside(path, KivConfig::kConfBakName)}) {
        std::string reason;
        if (Exists(file) && !IsTrustedPath(file, reason)) {
            problem = "Configuration file " + file + " is refused: " + reason + ".";
            return false;
        }
    }
    return true;
}

bool CheckServiceConfigFile(const std::string& path, const std::function<void(const std::string&)>& print)
{
    const Ref<KivConfig> holder = KivConfig::Instance();
    const Ref<Configuration> store = Configuration::GetInstance<KivConfig>();
    if (!holder || !store) {
        print("Configuration file " + path + " cannot be checked: out of memory.");
        return false;
    }
    std::vector<std::string> problems;  // what makes the file invalid, by kind
    // A refused file is recorded but does not stop the check, so the remaining problems are still
    // reported.
    if (std::string problem; !IsTrustedConfigFile(path, problem)) {
        print(problem);
        problems.push_back("writable by another user");
    }
    std::string checked = path;
    const std::string backup = PendingBackupOf(path);
    if (!backup.empty()) {
        print("Pending backup " + backup + ": the start would put it in place of " + path +
              "; checking the backup as the start would read it.");
        checked = backup;
    }

    const Configuration::ReadReport read = Configuration::ReadConfForCheck<KivConfig>(checked);
    // This returns without the summary line, so problems recorded above appear only as their own
    // printed lines.
    if (!read.loaded) {
        print("Configuration file " + checked + " is invalid: it cannot be read.");
        return false;
    }
    if (!read.carriageReturnLines.empty()) {
        print("Configuration file " + checked + " has CRLF (DOS) line endings on " +
              Plural(read.carriageReturnLines.size(), "line") + ", first line " +
              std::to_string(read.carriageReturnLines.front()) + ": the carriage return becomes part of each value.");
        problems.push_back("CRLF line endings");
    }
    for (const KVReader::RepeatedKey& repeated : read.repeatedKeys) {
        print("Note: <" + repeated.key + "> is set on lines " + JoinLines(repeated.lines) +
              "; the last value is used.");
    }
    size_t unknownKeys = 0;
    for (const std::string& key : read.failedKeys) {
        // Failed keys the store never registered count as unknown; the rest are known keys with
        // refused values. With 3 failed keys, 1 of them unknown, and 2 validator errors,
        // invalidValues at 693 is 3 - 1 + 2 = 4.
        if (store->mValueTypes.count(key) == 0) {
            ++unknownKeys;
        }
    }
    if (unknownKeys > 0) {
        problems.push_back(Plural(unknownKeys, "unknown key"));
    }
    const std::vector<std::string> errors = store->Validate(0);
    for (const std::string& error : errors) {
        print(error);
    }
    const size_t invalidValues = read.failedKeys.size() - unknownKeys + errors.size();
    if (invalidValues > 0) {
        problems.push_back(Plural(invalidValues, "invalid value"));
    }

    // The dump is a debug record: it shows when the file's level lets it through.
    const int level = Logger::LevelFromWord(store->GetStr(KivConfig::kLogLevelKey, ""));
    // The logger's level is only ever lowered, and a negative level from the file is ignored.
    if (Logger* logger = Logger::gInstance.load(); logger != nullptr && level >= 0 && level < logger->GetMinLevel()) {
        logger->SetMinLevel(level);
    }
    holder->DumpToLog();

    // The survey runs even after earlier problems, so every disk problem shows in the same pass.
    const std::vector<std::string> diskProblems = SurveyCacheDisks(ConfiguredDiskPaths(*store));
    for (const std::string& problem : diskProblems) {
        print(problem);
    }
    if (!diskProblems.empty()) {
        problems.push_back(Plural(diskProblems.size(), "disk problem"));
    }

    if (!problems.empty()) {
        std::string summary;
        for (const std::string& problem : problems) {
            // Two kinds of problem give "1 unknown key, 2 invalid values".
            summary += (summary.empty() ? "" : ", ") + problem;
        }
        print("Configuration file " + checked + " is invalid: " + summary + ".");
        return false;
    }
    // Reached only when no problem was recorded; this step's failure reasons go to the service
    // log, not to print.
    if (holder->AutoConfAfterLoadFromFile(store) != KivConfig::KIV_CONF_OK) {
        print("Configuration file " + checked +
              " is invalid on this machine: see the service log for the setting that failed.");
        return false;
    }
    print("Configuration file " + checked + " is valid.");
    return true;
}

}  // namespace tarn::kiv
