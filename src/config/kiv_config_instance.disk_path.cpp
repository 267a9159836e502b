// Adding a cache disk to the configuration file. The live file is never
// rewritten: the change goes into a backup that the next start puts in place
// of the configuration file, so that a crash at any point leaves either the
// old configuration or a complete backup.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kiv_config.h"
#include "kiv_file_util.h"
#include "kiv_logger.h"

namespace tarn::kiv {
namespace {

constexpr const char* kDiskPathKey = "veyra.disk.path";
constexpr const char* kConfDir = "/etc/veyra/";

// A disk path is written into the file verbatim: a line break or a NUL
// would break the file's lines and a ":" would split it into several paths
// at the next start, and an empty path would fail that start.
bool IsWritableDiskPath(const std::string& diskPath)
{
    static const std::string forbidden("\n\r:\0", 4);
    return !diskPath.empty() && diskPath.find_first_of(forbidden) == std::string::npos;
}

// The path with its control characters spelled out, for one log line.
std::string Printable(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

// Every line of the file without its "\n"; a last line without one counts
// too. False when the file cannot be opened or a read fails part way: a
// partial read written back would lose the rest of the file.
bool ReadLines(const std::string& path, std::vector<std::string>& lines)
{
    std::ifstream in(path);
    if (!in.is_open()) {
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return !in.bad();
}

// The key line with the disk path added: after a ":" when the line already
// holds a value, alone when the value after "=" is empty. Trailing spaces go
// first, or they would end up inside the previous path.
void AppendDiskPath(std::string& line, const std::string& diskPath)
{
    const size_t end = line.find_last_not_of(' ');
    line.erase(end == std::string::npos ? 0 : end + 1);
    const size_t equals = line.find('=');
    const bool emptyValue = equals != std::string::npos && equals + 1 == line.size();
    if (!emptyValue) {
        line += ':';
    } else {
        line += ' ';
    }
    line += diskPath;
}

// The lines, each followed by "\n".
std::string JoinedLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

}  // namespace

int KivConfig::AddDiskPath(const std::string& diskPath, const std::string& confPath)
{
    KIV_SVC_LOG(KIV_LOG_DEBUG, "Start to add disk path to config file.");
    if (!IsWritableDiskPath(diskPath)) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Invalid disk path, it must not be empty or contain a line break, a NUL or "
                                   "':', filePath: "
                                       << confPath << ", diskPath: " << Printable(diskPath) << ".");
        return KIV_CONF_FILE_FAILED;
    }
    std::vector<std::string> lines;
    if (!ReadLines(confPath, lines) || lines.empty()) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Read config file failed, filePath: " << confPath << " .");
        return KIV_CONF_FILE_FAILED;
    }
    bool appended = false;
    for (std::string& line : lines) {
        // The first line that mentions the key, comment lines included.
        if (line.find(kDiskPathKey) != std::string::npos) {
            AppendDiskPath(line, diskPath);
            appended = true;
            break;
        }
    }
    if (!appended) {
        KIV_SVC_LOG(KIV_LOG_ERROR,
                    "Append config to line failed, filePath: " << confPath << ", diskPath: " << diskPath << ".");
        return KIV_CONF_FILE_FAILED;
    }
    // Replaced whole, never rewritten in place: a crash or a full file
    // system leaves the old file or the new one.
    if (!FileUtil::WriteFileAtomically(confPath, JoinedLines(lines))) {
        KIV_SVC_LOG(KIV_LOG_ERROR,
                    "Write config to file failed, filePath: " << confPath << ", diskPath: " << diskPath << ".");
        return KIV_CONF_FILE_FAILED;
    }
    KIV_SVC_LOG(KIV_LOG_DEBUG, "Finish to add disk path to config file.");
    return KIV_CONF_OK;
}

int KivConfig::CreateDiskConfBak(const std::string& diskPath)
{
    return CreateDiskConfBakFor(std::string(kConfDir) + kConfFileName, diskPath);
}

int KivConfig::CreateDiskConfBakFor(const std::string& confPath, const std::string& diskPath)
{
    KIV_SVC_LOG(KIV_LOG_DEBUG, "Start to backup disk config.");
    const std::string bakPath = FileUtil::PathBeside(confPath, kConfBakName);
    const std::string initPath = FileUtil::PathBeside(confPath, kConfBakInitName);
    const std::string tmpPath = FileUtil::PathBeside(confPath, kConfBakInitTmpName);

    // Start from the newest complete configuration: a backup that the next
    // start has not applied yet already holds the disks added since the last
    // start, and must keep them.
    std::string source = confPath;
    if (Exists(initPath)) {
        source = initPath;
    } else if (Exists(bakPath)) {
        source = bakPath;
    }

    // The copy is prepared under a temporary name and appears as
    // "veyra.conf.bak.init" only once it is complete and synced.
    if (!FileUtil::BackUpFile(source, tmpPath)) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Backup config file failed.");
        std::remove(tmpPath.c_str());
        return KIV_CONF_FILE_FAILED;
    }
    if (AddDiskPath(diskPath, tmpPath) != KIV_CONF_OK) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Add disk path to config file failed.");
        std::remove(tmpPath.c_str());
        return KIV_CONF_FILE_FAILED;
    }
    if (!FileUtil::RenameFile(tmpPath, initPath)) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Rename backup config file failed.");
        std::remove(tmpPath.c_str());
        return KIV_CONF_FILE_FAILED;
    }
    if (!FileUtil::RenameFile(initPath, bakPath)) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Rename backup config file failed.");
        std::remove(initPath.c_str());
        return KIV_CONF_FILE_FAILED;
    }
    KIV_SVC_LOG(KIV_LOG_DEBUG, "Finish to backup disk config.");
    return KIV_CONF_OK;
}

}  // namespace tarn::kiv
