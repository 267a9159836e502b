#ifndef KIV_CONFIGURATION_H
#define KIV_CONFIGURATION_H

#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiv_conf_message.h"
#include "kiv_kv_reader.h"
#include "kiv_ref.h"
#include "kiv_validator.h"

namespace tarn::kiv {

// The map that holds a key's value.
enum ConfValueType : int {
    CONF_INT = 0,    // mIntValues
    CONF_FLOAT = 1,  // mFloatValues
    CONF_STR = 2,    // mStrValues
    CONF_BOOL = 3,   // mBoolValues
    CONF_LONG = 4,   // mLongValues
};

// A typed key/value store of settings. A derived class registers its keys
// with defaults and validators in LoadDefaultConf; ReadConf overrides values
// from a file and Validate checks them.
//
// Registration, ReadConf and Validate belong to start-up and take no lock;
// afterwards readers go through GetStr/GetInt or hold mLock while they read
// the maps. Messages go to standard output.
class Configuration : public RefCounted {
public:
    Configuration() = default;
    ~Configuration() override = default;

    // Registers the defaults of the derived class; runs once, under the
    // creation lock, before the instance is published.
    virtual void LoadDefaultConf() {}

    // The process-wide store of class T (derived from Configuration), created
    // with its defaults on first use; null when it could not be created (a
    // later call tries again).
    template <typename T>
    static Ref<Configuration> GetInstance();

    // A second process-wide object of class T, distinct from the store: a
    // holder of settings derived from the store. Created on first use without
    // loading defaults; null when it could not be allocated (a later call
    // tries again). Shared by every module like the store, and kept until the
    // process exits even when the module that created it is unloaded.
    template <typename T>
    static Ref<T> GetHolder();

    // Reads the "key = value" file at path into the store of T: keys that
    // begin with "veyra." and are registered get the file's value converted to
    // their type; other keys are skipped silently. A bad pair prints a line;
    // in strict mode it stops the reading with false (earlier pairs stay
    // applied). False with two lines when the file cannot be loaded.
    template <typename T>
    static bool ReadConf(const std::string& path, bool strict);

    // What a tolerant reading (ReadConf with strict false) found, for a
    // checker that reports every problem of a file at once.
    struct ReadReport {
        bool loaded = false;                  // false: the file could not be read
        std::vector<std::string> failedKeys;  // pairs refused, each with its message printed
        std::vector<KVReader::RepeatedKey> repeatedKeys;
        std::vector<uint32_t> carriageReturnLines;
    };
    template <typename T>
    static ReadReport ReadConfForCheck(const std::string& path);

    // The string value of key, or defaultValue when mStrValues has no such key.
    std::string GetStr(const std::string& key, const std::string& defaultValue);

    // The value of key in mIntValues, or 0 when it has no such key.
    int32_t GetInt(const std::string& key);

    // Sets a string (int) value, records the key's type and registers the
    // validator under tag 0.
    void AddStrConf(const std::pair<std::string, std::string>& keyValue, const Ref<Validator>& validator);
    void AddIntConf(const std::pair<std::string, int32_t>& keyValue, const Ref<Validator>& validator);

    // Registers validator for key under tag, replacing an earlier one. An
    // empty key prints a line and registers nothing; a null validator is ignored.
    void AddValidator(const std::string& key, const Ref<Validator>& validator, uint16_t tag);

    // Runs the validators of tag over the values in ascending key order and
    // returns one text per failing key; empty when every check passed.
    std::vector<std::string> Validate(uint16_t tag);

    // A process-wide object outlives the modules that ask for it, but its
    // virtual functions live in the module that built it: keeps that module
    // loaded until the process ends, even when its owner unloads it.
    void KeepCodeLoaded() const;

    // The values, by type, and the type of every known key. Start-up code
    // of derived classes reads and writes them directly.
    std::map<std::string, int32_t> mIntValues;
    std::map<std::string, float> mFloatValues;
    std::map<std::string, std::string> mStrValues;
    std::map<std::string, bool> mBoolValues;
    std::map<std::string, int64_t> mLongValues;
    std::map<std::string, ConfValueType> mValueTypes;
    // The keys whose value a file read by ReadConf set (under mLock once
    // start-up is over); the rest keep their registered defaults.
    std::set<std::string> mFileKeys;
    std::map<uint16_t, std::map<std::string, Ref<Validator>>> mValidators;
    std::mutex mLock;  // the store lock: held by every reader after start-up

private:
    // The process-wide object of T in the given role; the store (isStore)
    // gets its defaults and reports an allocation failure.
    template <typename T, typename Role>
    static Ref<Configuration> GetProcessObject(bool isStore);

    // Drops the reference of slot at process exit (and not when some module
    // is unloaded).
    static void ReleaseAtExit(AtomicRef<Configuration>& slot);

    // Steps of ReadConf that do not depend on T.
    static bool LoadFile(const std::string& path, KVReader& reader);
    // failedKeys, when given, collects the keys of refused pairs.
    bool ApplyPairs(const KVReader& reader, bool strict, std::vector<std::string>* failedKeys = nullptr);
    bool ApplyPair(const std::string& key, const std::string& value);
};

// The process-wide state behind Configuration::GetInstance<T>(): one instance
// slot and one creation lock per configuration class T.
//
// They must be one per process even when this static library is linked into
// several shared libraries that are loaded with RTLD_LOCAL. g++ emits static
// data members of class templates (and their guard variables) as unique
// symbols (STB_GNU_UNIQUE), which the dynamic loader binds to one definition
// process-wide whatever the loading flags; the uniqueness test proves it.
// This relies on g++ (clang emits no unique symbols) and on the symbols
// staying visible. Under -fvisibility=hidden the attribute below keeps them
// visible only if T is visible too (declare T with
// __attribute__((visibility("default")))); a module that hides them otherwise
// (a version script, --exclude-libs) gets its own copy.
//
// Both are constant-initialised and trivially destructible, so no module
// runs code for them at load or unload; the creator registers the release of
// the instance for process exit (Configuration::ReleaseAtExit).
// Role is the store (GetInstance) or the settings holder (GetHolder).
struct __attribute__((visibility("default"))) ConfStoreRole {};
struct __attribute__((visibility("default"))) ConfHolderRole {};

template <typename T, typename Role = ConfStoreRole>
struct __attribute__((visibility("default"))) ConfigurationSingleton {
    static inline AtomicRef<Configuration> gInstance;
    static inline std::mutex gLock;
    static inline bool gReleaseRegistered = false;  // under gLock
};

template <typename T>
Ref<Configuration> Configuration::GetInstance()
{
    return GetProcessObject<T, ConfStoreRole>(true);
}

template <typename T>
Ref<T> Configuration::GetHolder()
{
    Ref<Configuration> holder = GetProcessObject<T, ConfHolderRole>(false);
    return Ref<T>(static_cast<T*>(holder.Get()));
}

template <typename T, typename Role>
Ref<Configuration> Configuration::GetProcessObject(bool isStore)
{
    static_assert(std::is_base_of_v<Configuration, T>, "T must derive from Configuration");
    using Singleton = ConfigurationSingleton<T, Role>;
    auto& gInstance = Singleton::gInstance;

    Ref<Configuration> instance = gInstance.Load();
    if (instance) {
        return instance;
    }
    std::lock_guard<std::mutex> guard(Singleton::gLock);
    instance = gInstance.Load();
    if (instance) {
        return instance;
    }
    try {
        Ref<T> created = MakeRef<T>();
        if (!created) {
            if (isStore) {
                PrintConfMessage("Failed to new configuration object, probably out of memory");
            }
            return instance;
        }
        if (isStore) {
            created->LoadDefaultConf();
        }
        created->KeepCodeLoaded();
        // Published only now, complete: a lock-free reader sees null or all defaults.
        gInstance.Store(created);
        if (!Singleton::gReleaseRegistered) {
            ReleaseAtExit(gInstance);
            Singleton::gReleaseRegistered = true;
        }
    } catch (const std::bad_alloc&) {
        if (isStore) {
            PrintConfMessage("Failed to new configuration object, probably out of memory");
        }
        return instance;
    }
    return gInstance.Load();
}

template <typename T>
bool Configuration::ReadConf(const std::string& path, bool strict)
{
    KVReader reader;
    if (!LoadFile(path, reader)) {
        return false;
    }
    Ref<Configuration> conf = GetInstance<T>();
    if (!conf) {
        PrintConfMessage("Failed to get instance for config.");
        return false;
    }
    return conf->ApplyPairs(reader, strict);
}

template <typename T>
Configuration::ReadReport Configuration::ReadConfForCheck(const std::string& path)
{
    ReadReport report;
    KVReader reader;
    if (!LoadFile(path, reader)) {
        return report;
    }
    Ref<Configuration> conf = GetInstance<T>();
    if (!conf) {
        PrintConfMessage("Failed to get instance for config.");
        return report;
    }
    report.loaded = conf->ApplyPairs(reader, false, &report.failedKeys);
    report.repeatedKeys = reader.GetRepeatedKeys();
    report.carriageReturnLines = reader.GetCarriageReturnLines();
    return report;
}

}  // namespace tarn::kiv

#endif
