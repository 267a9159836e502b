// Changes of the holder's settings while the service runs. The three
// ModifyConfig operations are never written back to the store or the file;
// SetAtRunTime changes the store too, so that the running configuration shows
// what is in force, but never the file.

#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <utility>

#include "kiv_config.h"
#include "kiv_logger.h"
#include "kiv_str_util.h"

namespace tarn::kiv {

namespace {

constexpr uint8_t kMemTier = 0;
constexpr uint8_t kDiskTier = 1;

// A key that may change while the service runs: how the holder takes a new
// value (null: the host reads the store), and what it refuses beyond the
// key's validator (null when nothing; else the reason, a sentence).
struct RunTimeKey {
    const char* key;
    void (*apply)(KivConfig& holder, int32_t number, const std::string& text);
    const char* (*refuse)(const KivConfig& holder, int32_t number);
};

// In byte order of the keys.
const RunTimeKey kRunTimeKeys[] = {
    {KivConfig::kSessionIdleTimeoutKey, nullptr, nullptr},
    {KivConfig::kLogLevelKey,
     [](KivConfig& holder, int32_t, const std::string& text) {
         std::atomic_ref<int32_t>(holder.mDaemonConfig.logLevel).store(Logger::LevelFromWord(text));
     },
     nullptr},
    {"veyra.wcache.disk_evict_water_level",
     [](KivConfig& holder, int32_t number, const std::string&) {
         holder.ModifyConfigEvictWaterLevel(kDiskTier, static_cast<uint64_t>(number));
     },
     nullptr},
    {"veyra.wcache.evict_water_level",
     [](KivConfig& holder, int32_t number, const std::string&) {
         holder.ModifyConfigEvictWaterLevel(kMemTier, static_cast<uint64_t>(number));
     },
     // The derivation raises 0 to 90 without a disk for the same reason.
     [](const KivConfig& holder, int32_t number) -> const char* {
         return number == 0 && !holder.mDaemonConfig.diskEnable
                    ? "without a cache disk the write cache must leave memory at some level, so 0 is refused"
                    : nullptr;
     }},
};

const RunTimeKey* FindRunTimeKey(const std::string& key)
{
    for (const RunTimeKey& entry : kRunTimeKeys) {
        if (key == entry.key) {
            return &entry;
        }
    }
    return nullptr;
}

// The value text as the key's type, checked by the key's validator; false
// with the reason in message.
bool CheckValue(Configuration& store, const std::string& key, const std::string& text, int32_t& number,
                std::string& message)
{
    std::lock_guard<std::mutex> guard(store.mLock);
    const bool isInt = store.mValueTypes.at(key) == CONF_INT;
    int64_t wide = 0;
    if (isInt && (!StrUtil::StrToLong(text, wide) || wide < INT32_MIN || wide > INT32_MAX)) {
        message = "<" + key + "> takes a whole number, not \"" + text + "\".";
        return false;
    }
    number = static_cast<int32_t>(wide);
    const auto tagValidators = store.mValidators.find(0);
    if (tagValidators == store.mValidators.end()) {
        return true;
    }
    const auto found = tagValidators->second.find(key);
    if (found == tagValidators->second.end() || !found->second) {
        return true;
    }
    Validator& validator = *found->second;
    if (!validator.Initialize() || !(isInt ? validator.Validate(static_cast<int>(number)) : validator.Validate(text))) {
        message = validator.GetErrMsg() + ".";
        return false;
    }
    return true;
}

}  // namespace

uint64_t KivConfig::ModifyConfigEvictWaterLevel(uint8_t tier, uint64_t level)
{
    uint64_t& member = tier == 0 ? mDaemonConfig.wcacheMemEvictLevel : mDaemonConfig.wcacheDiskEvictLevel;
    // One atomic exchange: readers on other threads see the old or the new level.
    const uint64_t previous = std::atomic_ref<uint64_t>(member).exchange(level, std::memory_order_relaxed);
    KIV_SVC_LOG(KIV_LOG_INFO, "config changed tier:" << static_cast<unsigned>(tier) << ", wcacheMemEvictLevel, "
                                                     << previous << " => " << level);
    return previous;
}

std::string KivConfig::ModifyConfigMemReadWriteRatio(const std::string& ratio)
{
    std::string previous = std::exchange(mDaemonConfig.memReadWriteRatio, ratio);
    KIV_SVC_LOG(KIV_LOG_INFO, "config changed:mDaemonConfig.memReadWriteRatio(GB), " << previous << " => " << ratio);
    return previous;
}

std::string KivConfig::ModifyConfigDiskReadWriteRatio(const std::string& ratio)
{
    std::string previous = std::exchange(mDaemonConfig.diskReadWriteRatio, ratio);
    KIV_SVC_LOG(KIV_LOG_INFO, "config changed:mDaemonConfig.diskReadWriteRatio(GB), " << previous << " => " << ratio);
    return previous;
}

std::vector<std::string> KivConfig::RunTimeKeys()
{
    std::vector<std::string> keys;
    for (const RunTimeKey& entry : kRunTimeKeys) {
        keys.emplace_back(entry.key);
    }
    return keys;
}

ConfSetResult KivConfig::SetAtRunTime(const std::string& key, const std::string& value, std::string& message)
{
    const Ref<Configuration> store = Configuration::GetInstance<KivConfig>();
    bool known = false;
    if (store) {
        std::lock_guard<std::mutex> guard(store->mLock);
        known = store->mValueTypes.count(key) != 0;
    }
    if (!known) {
        message = "Unknown configuration key " + key + ".";
        return ConfSetResult::UNKNOWN_KEY;
    }
    const RunTimeKey* entry = FindRunTimeKey(key);
    if (entry == nullptr) {
        message = key + " is read only at start: change it in " + ConfPath() + " and restart the console.";
        return ConfSetResult::NEEDS_RESTART;
    }
    int32_t number = 0;
    if (!CheckValue(*store, key, value, number, message)) {
        return ConfSetResult::INVALID_VALUE;
    }
    if (const char* reason = entry->refuse != nullptr ? entry->refuse(*this, number) : nullptr; reason != nullptr) {
        message = "<" + key + "> " + value + " is refused: " + reason + ".";
        return ConfSetResult::INVALID_VALUE;
    }
    {
        std::lock_guard<std::mutex> guard(store->mLock);
        if (store->mValueTypes.at(key) == CONF_INT) {
            store->mIntValues[key] = number;
        } else {
            store->mStrValues[key] = value;
        }
    }
    if (entry->apply != nullptr) {
        entry->apply(*this, number, value);
    }
    {
        std::lock_guard<std::mutex> guard(mLock);
        mRunTimeKeys.insert(key);
    }
    KIV_SVC_LOG(KIV_LOG_INFO, "Configuration changed at run time: " << key << " = " << value << ".");
    return ConfSetResult::OK;
}

}  // namespace tarn::kiv
