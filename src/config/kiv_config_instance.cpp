// Loading of the service configuration: recovery from backup files, reading
// and validation of the file, the dump to the service log, file replacement.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kiv_config.h"
#include "kiv_file_util.h"
#include "kiv_kv_reader.h"
#include "kiv_logger.h"

namespace tarn::kiv {

namespace {

// Both a missing path and a path that access() cannot reach return false, so callers treat either
// case as "no file here".
bool PathExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Formats one value into a 64-byte buffer, and snprintf cuts longer output to 63 characters. The
// format must match Value: for example, "%f" needs a double, which is why floats are widened
// before the call, and 1.5f comes out as "1.500000".
template <typename Value>
std::string Printf(const char* format, Value value)
{
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

// Copies every entry of the store, map by map in key order, as text.
void CopyEntries(Configuration& store, KVReader& reader)
{
    // The store lock is held for all five maps, so the reader gets one consistent snapshot even if
    // another thread updates the store during the copy.
    std::lock_guard<std::mutex> guard(store.mLock);
    for (const auto& [key, value] : store.mIntValues) {
        reader.SetItem(key, Printf("%d", value));
    }
    for (const auto& [key, value] : store.mFloatValues) {
        reader.SetItem(key, Printf("%f", static_cast<double>(value)));
    }
    for (const auto& [key, value] : store.mStrValues) {
        reader.SetItem(key, value);
    }
    for (const auto& [key, value] : store.mBoolValues) {
        // Booleans are written as the exact words "true" and "false", the same text that IsTrue in
        // the daemon settings compares against.
        reader.SetItem(key, value ? "true" : "false");
    }
    for (const auto& [key, value] : store.mLongValues) {
        reader.SetItem(key, Printf("%" PRId64, value));
    }
}

// TLS settings and the ceph configuration path never reach the log.
bool IsSecretKey(const std::string& key)
{
    // This is a substring match anywhere in the key, so "veyra.underfs.ceph.cfg.path" is hidden,
    // along with any other key that contains either fragment.
    return key.find("tls") != std::string::npos || key.find("cfg") != std::string::npos;
}

}  // namespace

KivConfig::~KivConfig() = default;

int KivConfig::Initialize(const std::string& path)
{
    // Backup recovery runs before the early return. A repeated call can therefore still swap a
    // backup into place, even though the file is not read again.
    BakFileProcess(path);
    KIV_SVC_LOG(KIV_LOG_INFO, "Start to read config file.");
    if (mInitialized) {
        return KIV_CONF_OK;
    }

    const Ref<Configuration> store = Configuration::GetInstance<KivConfig>();
    if (!store) {
        KIV_SVC_LOG(KIV_LOG_INFO, "Create config object failed.");
        return KIV_CONF_FAILED;
    }
    // The first attempt reads the file on top of the store as it was obtained. Every later
    // attempt, which can only follow a failed one, first restores defaults so that values from the
    // earlier file do not remain.
    if (mStoreRead) {
        store->LoadDefaultConf();
    }
    mStoreRead = true;
    {
        std::lock_guard<std::mutex> guard(store->mLock);
        // The keys recorded for the previous file are cleared, so that SourceOf does not report
        // them as coming from this file.
        store->mFileKeys.clear();
    }
    {
        std::lock_guard<std::mutex> guard(mLock);
        mConfPath = path;
        // Both fields are reset under mLock because ConfPath and RunningConfiguration read them
        // under the same lock.
        mRunTimeKeys.clear();
    }
    if (!Configuration::ReadConf<KivConfig>(path, true)) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Read config file failed.");
        return KIV_CONF_FAILED;
    }
    // The dump is a debug record: the host writes it once the file's log
    // level is in force (DumpToLog), not at the start-up level.

    const std::vector<std::string> errors = store->Validate(0);
    // All validation messages are joined, one per line, into a single error entry. mInitialized
    // stays false, so a later call reads the file again.
    if (!errors.empty()) {
        std::string text = "Invalid configuration with un-proper items: \n";
        for (const std::string& error : errors) {
            text += error + "\n";
        }
        text += "\n";
        KIV_SVC_LOG(KIV_LOG_ERROR, text);
        return KIV_CONF_FAILED;
    }
    if (AutoConfAfterLoadFromFile(store) != KIV_CONF_OK) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Module load config file failed");
        return KIV_CONF_FAILED;
    }
    // Set only after reading, validation and every derivation step have all succeeded.
    mInitialized = true;
    return KIV_CONF_OK;
}

// Recovery works with three files beside the configuration: the temporary init copy is discarded,
// the init copy is promoted to the backup, and then the backup replaces the configuration file.
// For example, if only the backup exists, the configuration file is removed, the backup is renamed
// into its place, and the source is marked as backup.
void KivConfig::BakFileProcess(const std::string& path)
{
    const std::string initTmpPath = FileUtil::PathBeside(path, kConfBakInitTmpName);
    const std::string initPath = FileUtil::PathBeside(path, kConfBakInitName);
    const std::string bakPath = FileUtil::PathBeside(path, kConfBakName);

    // A copy interrupted before it was complete: never promoted.
    if (PathExists(initTmpPath) && std::remove(initTmpPath.c_str()) != 0) {
        KIV_SVC_LOG(KIV_LOG_WARN,
                    "Remove incomplete bak init file failed, path: " << initTmpPath << ", errno: " << errno << ".");
    }
    // If the promotion fails, the init file stays where it is, and any older backup is still the
    // one used below.
    if (PathExists(initPath) && !FileUtil::RenameDurably(initPath, bakPath)) {
        KIV_SVC_LOG(KIV_LOG_WARN, "Replace bak init path to bak path failed!");
    }
    if (!PathExists(bakPath)) {
        return;
    }
    // When the configuration file cannot be removed, the backup is left untouched and
    // mConfFromBackup is not set.
    if (PathExists(path) && std::remove(path.c_str()) != 0) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Remove configPath error.");
        return;
    }
    if (!FileUtil::RenameDurably(bakPath, path)) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Replace bak path to conf path failed!");
        return;
    }
    std::lock_guard<std::mutex> guard(mLock);
    // This flag is set only on the fully successful path. SourceOf uses it to label file keys as
    // BACKUP.
    mConfFromBackup = true;
}

void KivConfig::DumpToLog()
{
    const Ref<Configuration> store = Configuration::GetInstance<KivConfig>();
    if (!store) {
        KIV_SVC_LOG(KIV_LOG_INFO, "Load config object failed");
        return;
    }
    // The entries are copied under the store lock first, so logging happens without holding that
    // lock.
    KVReader reader;
    CopyEntries(*store, reader);

    std::lock_guard<std::mutex> guard(mLock);
    KIV_SVC_LOG(KIV_LOG_DEBUG, "Configuration Dump:");
    const uint32_t size = reader.GetSize();
    // Entries come out grouped by type (int, float, string, bool, long) and in key order within
    // each group. Secret-looking keys are skipped.
    for (uint32_t pos = 0; pos < size; ++pos) {
        std::string key;
        std::string value;
        reader.GetItem(pos, key, value);
        if (!IsSecretKey(key)) {
            KIV_SVC_LOG(KIV_LOG_DEBUG, key << " = " << value);
        }
    }
}

// DEFAULT, and any value outside the listed cases, both fall through to "default".
const char* ConfSourceWord(ConfSource source)
{
    switch (source) {
        case ConfSource::FILE:
            return "file";
        case ConfSource::BACKUP:
            return "backup";
        case ConfSource::RUNTIME:
            return "runtime";
        case ConfSource::DEFAULT:
            break;
    }
    return "default";
}

// Precedence is runtime, then file (or backup), then default. For example, a key that is both in
// mRunTimeKeys and in the file keys is RUNTIME. mRunTimeKeys and mConfFromBackup are read without
// locking, so the caller must hold mLock.
ConfSource KivConfig::SourceOf(const std::string& key, const std::set<std::string>& storeFileKeys) const
{
    if (mRunTimeKeys.count(key) != 0) {
        return ConfSource::RUNTIME;
    }
    if (storeFileKeys.count(key) == 0) {
        return ConfSource::DEFAULT;
    }
    return mConfFromBackup ? ConfSource::BACKUP : ConfSource::FILE;
}

std::vector<ConfEntry> KivConfig::RunningConfiguration()
{
    std::vector<ConfEntry> entries;
    const Ref<Configuration> store = Configuration::GetInstance<KivConfig>();
    if (!store) {
        return entries;
    }
    KVReader reader;
    CopyEntries(*store, reader);
    std::set<std::string> fileKeys;
    {
        std::lock_guard<std::mutex> guard(store->mLock);
        // The file-key set is copied under the store lock before mLock is taken, so this method
        // never holds both locks at once.
        fileKeys = store->mFileKeys;
    }
    std::lock_guard<std::mutex> guard(mLock);
    const uint32_t size = reader.GetSize();
    for (uint32_t pos = 0; pos < size; ++pos) {
        ConfEntry entry;
        reader.GetItem(pos, entry.key, entry.value);
        entry.source = SourceOf(entry.key, fileKeys);
        entries.push_back(std::move(entry));
    }
    // Sorting by key merges the per-type groups from CopyEntries into one alphabetical list.
    std::sort(entries.begin(), entries.end(), [](const ConfEntry& a, const ConfEntry& b) { return a.key < b.key; });
    return entries;
}

std::string KivConfig::ConfPath()
{
    std::lock_guard<std::mutex> guard(mLock);
    return mConfPath;
}

int KivConfig::ReplaceFile(const std::string& oldFile, const std::string& newFile)
{
    KIV_SVC_LOG(KIV_LOG_DEBUG, "Start to replace file.");
    // Any failure to remove oldFile (not only a missing file) stops the replacement before newFile
    // is touched.
    if (std::remove(oldFile.c_str()) != 0) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Old file is not exist, oldFile: " << oldFile << ".");
        return KIV_CONF_FILE_FAILED;
    }
    // Between the remove and this rename, nothing exists at oldFile.
    if (!FileUtil::RenameDurably(newFile, oldFile)) {
        KIV_SVC_LOG(KIV_LOG_ERROR, "Rename file failed, oldFile: " << oldFile << " , newFile: " << newFile << ".");
        return KIV_CONF_FILE_FAILED;
    }
    KIV_SVC_LOG(KIV_LOG_DEBUG, "Finish to replace file.");
    return KIV_CONF_OK;
}

}  // namespace tarn::kiv
