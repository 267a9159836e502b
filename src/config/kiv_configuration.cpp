#include "kiv_configuration.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <cxxabi.h>

#include "kiv_file_util.h"
#include "kiv_str_util.h"

// The handle of the module that holds this code, as the C++ runtime names it.
extern "C" __attribute__((visibility("hidden"))) void* __dso_handle;

namespace tarn::kiv {
namespace {

constexpr size_t MAX_PATH_LEN = 4096;
constexpr char KEY_PREFIX[] = "veyra.";

// Runs validator over the value of key in values; a missing value is a text
// naming the map.
template <typename Map>
void ValidateValue(const std::string& key, Validator& validator, const Map& values, const char* mapName,
                   std::vector<std::string>& texts)
{
    const auto found = values.find(key);
    if (found == values.end()) {
        texts.push_back("Failed to find <" + key + "> in " + mapName + ", which should not happen.");
        return;
    }
    if (!validator.Validate(found->second)) {
        texts.push_back(validator.GetErrMsg());
    }
}

// "true" after optional leading white space is true; anything else is false.
bool ParseAlphaBool(const std::string& text)
{
    size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) {
        ++pos;
    }
    return text.compare(pos, 4, "true") == 0;
}

// Keeps the module that holds address loaded until the process ends.
void KeepModuleLoaded(const void* address)
{
    Dl_info module{};
    if (dladdr(address, &module) != 0 && module.dli_fname != nullptr) {
        // Only marks the module, which is loaded already; the handle is kept
        // on purpose.
        dlopen(module.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

void ReleaseSlot(void* slot)
{
    static_cast<AtomicRef<Configuration>*>(slot)->Store(Ref<Configuration>());
}

}  // namespace

void Configuration::KeepCodeLoaded() const
{
    // The object starts with its virtual table pointer (Itanium C++ ABI);
    // the table lies in the module whose code the object runs.
    const void* table = nullptr;
    std::memcpy(&table, static_cast<const void*>(this), sizeof(table));
    KeepModuleLoaded(table);
}

void Configuration::ReleaseAtExit(AtomicRef<Configuration>& slot)
{
    // Registered for this module, which is kept loaded, so that only exit
    // runs it. (Registering for no module would do the same, but some
    // runtimes, ThreadSanitizer's among them, then drop the argument.)
    KeepModuleLoaded(reinterpret_cast<const void*>(&ReleaseSlot));
    __cxxabiv1::__cxa_atexit(&ReleaseSlot, &slot, &__dso_handle);
}

std::string Configuration::GetStr(const std::string& key, const std::string& defaultValue)
{
    std::lock_guard<std::mutex> guard(mLock);
    const auto found = mStrValues.find(key);
    return found == mStrValues.end() ? defaultValue : found->second;
}

int32_t Configuration::GetInt(const std::string& key)
{
    std::lock_guard<std::mutex> guard(mLock);
    const auto found = mIntValues.find(key);
    return found == mIntValues.end() ? 0 : found->second;
}

void Configuration::AddStrConf(const std::pair<std::string, std::string>& keyValue, const Ref<Validator>& validator)
{
    mStrValues[keyValue.first] = keyValue.second;
    mValueTypes[keyValue.first] = CONF_STR;
    AddValidator(keyValue.first, validator, 0);
}

void Configuration::AddIntConf(const std::pair<std::string, int32_t>& keyValue, const Ref<Validator>& validator)
{
    mIntValues[keyValue.first] = keyValue.second;
    mValueTypes[keyValue.first] = CONF_INT;
    AddValidator(keyValue.first, validator, 0);
}

void Configuration::AddValidator(const std::string& key, const Ref<Validator>& validator, uint16_t tag)
{
    if (key.empty()) {
        PrintConfMessage("Failed to added validator as key is empty");
        return;
    }
    if (!validator) {
        return;
    }
    mValidators[tag][key] = validator;
}

std::vector<std::string> Configuration::Validate(uint16_t tag)
{
    std::vector<std::string> texts;
    const auto tagValidators = mValidators.find(tag);
    if (tagValidators == mValidators.end()) {
        texts.push_back("No validator found for tag found");
        return texts;
    }
    for (const auto& [key, validator] : tagValidators->second) {
        if (!validator) {
            texts.push_back("The validator of <" + key + "> is null, skip.");
            continue;
        }
        if (!validator->Initialize()) {
            texts.push_back(validator->GetErrMsg());
            continue;
        }
        const auto type = mValueTypes.find(key);
        if (type == mValueTypes.end()) {
            texts.push_back("Failed to find <" + key + "> in type map, which should not happen.");
            continue;
        }
        switch (type->second) {
            case CONF_STR:
                ValidateValue(key, *validator, mStrValues, "string value map", texts);
                break;
            case CONF_INT:
                ValidateValue(key, *validator, mIntValues, "int value map", texts);
                break;
            case CONF_FLOAT:
                ValidateValue(key, *validator, mFloatValues, "float value map", texts);
                break;
            case CONF_LONG:
                ValidateValue(key, *validator, mLongValues, "long value map", texts);
                break;
            default:  // booleans are not checked
                break;
        }
    }
    return texts;
}

bool Configuration::LoadFile(const std::string& path, KVReader& reader)
{
    // An embedded NUL would make the checks below look at another file.
    if (path.find('\0') != std::string::npos || access(path.c_str(), F_OK) != 0) {
        PrintConfMessage("Load conf failed as file " + path + " doesn't exists");
    } else {
        std::string resolvedPath = path;
        char resolved[PATH_MAX] = {};
        if (resolvedPath.empty() || resolvedPath.size() > MAX_PATH_LEN ||
            realpath(resolvedPath.c_str(), resolved) == nullptr) {
            PrintConfMessage("Load conf failed as file " + path + " is not real path");
        } else {
            resolvedPath = resolved;
            struct stat info {};
            if (stat(resolvedPath.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
                // Said before anything opens it: opening a FIFO would wait
                // for a writer.
                PrintConfMessage("Load conf failed as file " + path + " is " + FileUtil::FileTypeName(info.st_mode) +
                                 ", not a regular file");
            } else if (reader.FromFile(resolvedPath)) {
                return true;
            } else {
                PrintConfMessage("Load conf failed as load file " + path + " failed");
            }
        }
    }
    PrintConfMessage("Failed to create key/value reader.");
    return false;
}

bool Configuration::ApplyPairs(const KVReader& reader, bool strict, std::vector<std::string>* failedKeys)
try {
    const uint32_t size = reader.GetSize();
    std::string key;
    std::string value;
    for (uint32_t pos = 0; pos < size; ++pos) {
        reader.GetItem(pos, key, value);
        if (key.compare(0, sizeof(KEY_PREFIX) - 1, KEY_PREFIX) != 0) {
            continue;
        }
        if (ApplyPair(key, value)) {
            std::lock_guard<std::mutex> guard(mLock);
            mFileKeys.insert(key);
            continue;
        }
        if (failedKeys != nullptr) {
            failedKeys->push_back(key);
        }
        if (!strict) {
            continue;
        }
        PrintConfMessage("Failed to set a key/value pair for key<" + key + "> value<" + value + ">");
        return false;
    }
    return true;
} catch (const std::bad_alloc&) {
    PrintConfMessage("Memory allocation failed.");
    return false;
}

bool Configuration::ApplyPair(const std::string& key, const std::string& value)
{
    const auto type = mValueTypes.find(key);
    if (type == mValueTypes.end()) {
        PrintConfMessage("<" + key + ">, it is an unknown key, skip it.");
        return false;
    }
    switch (type->second) {
        case CONF_INT: {
            int64_t number = 0;
            if (!StrUtil::StrToLong(value, number)) {
                PrintConfMessage("<" + key + ">, it was empty or in wrong type, it should be a int number.");
                return false;
            }
            if (number > INT32_MAX) {
                PrintConfMessage("<" + key + ">, it was too long.");
                return false;
            }
            if (number < INT32_MIN) {
                PrintConfMessage("<" + key + ">, it was too small.");
                return false;
            }
            mIntValues[key] = static_cast<int32_t>(number);
            return true;
        }
        case CONF_FLOAT: {
            // The converted value is stored even when the text is rejected.
            float& stored = mFloatValues[key];
            const char* begin = value.c_str();
            char* end = nullptr;
            errno = 0;
            stored = std::strtof(begin, &end);
            // Beyond a range error to +infinity, any non-finite result
            // ("inf", "nan", an overflow to -infinity) is no usable setting either.
            const bool bad = end != begin + value.size() || !std::isfinite(stored) ||
                             (std::fabs(stored) <= 0.000001 && value != "0.0");
            if (bad) {
                PrintConfMessage("<" + key + ">, it was empty or in wrong type, it should be a float number.");
                return false;
            }
            return true;
        }
        case CONF_STR:
            mStrValues[key] = value;
            return true;
        case CONF_BOOL:
            mBoolValues[key] = ParseAlphaBool(value);
            return true;
        case CONF_LONG:
            if (!StrUtil::StrToLong(value, mLongValues[key])) {
                PrintConfMessage("<" + key + ">, it was empty or in wrong type, it should be a long number.");
                return false;
            }
            return true;
        default:
            return true;
    }
}

}  // namespace tarn::kiv
