/*
 * Keeps one process-wide table of registered commands, keyed by command word, together with each
 * word's completion function, the set of words marked concurrent, and the declared session-state
 * regions, all guarded by one mutex. Register checks and copies a plug-in's record. The other
 * registration calls accept only a word that is already registered, and Unregister drops every
 * entry tied to that word. Lookups hand back copies (an optional record, word/help pairs, a vector
 * of regions), which callers keep using after the lock is released.
 */
#include "cli_command_registry.h"

#include <cstring>

namespace tarn::kiv {

namespace {
// A text field of the record, which may fill its array without a NUL.
std::string FieldText(const char* field, size_t size)
{
    // strnlen stops at size, so a field filled to its last byte with no NUL gives size characters
    // rather than reading past the array.
    return std::string(field, strnlen(field, size));
}
}  // namespace

CliCommandRegistry& CliCommandRegistry::Instance()
{
    static CliCommandRegistry registry;
    return registry;
}

int CliCommandRegistry::Register(const cli_command_info& info)
{
    // A length equal to the array size means no NUL in its 20 bytes, so 19 characters is the
    // longest accepted word. That test comes before strpbrk, which therefore only ever scans a
    // terminated name.
    const size_t nameLength = strnlen(info.name, sizeof(info.name));
    // The name must be NUL-terminated inside its array and hold no blank, or
    // no console line could ever select it.
    if (nameLength == 0 || nameLength == sizeof(info.name) || info.process_func == nullptr ||
        std::strpbrk(info.name, " \t\r\n\"") != nullptr) {
        return CLI_AGENT_INVALID;
    }
    cli_command_info copy = info;
    // A help text filling all 64 bytes is cut to 63, so every later read of copy.help ends inside
    // the array.
    copy.help[sizeof(copy.help) - 1] = '\0';
    std::lock_guard<std::mutex> guard(mLock);
    // emplace leaves an existing entry untouched, so a duplicate word keeps its first record and
    // gets CLI_AGENT_EXISTS.
    return mCommands.emplace(std::string(info.name, nameLength), copy).second ? 0 : CLI_AGENT_EXISTS;
}

int CliCommandRegistry::Unregister(const std::string& name)
{
    std::lock_guard<std::mutex> guard(mLock);
    // Completion, concurrency and regions are erased even when the word is not registered; only
    // the command map decides the result.
    mCompletions.erase(name);
    mConcurrent.erase(name);
    std::erase_if(mSessionState, [&name](const CliSessionStateRegion& region) { return region.owner == name; });
    return mCommands.erase(name) == 1 ? 0 : CLI_AGENT_NOT_FOUND;
}

std::optional<cli_command_info> CliCommandRegistry::Find(const std::string& name)
{
    std::lock_guard<std::mutex> guard(mLock);
    const auto found = mCommands.find(name);
    if (found == mCommands.end()) {
        return std::nullopt;
    }
    // The record is copied under the lock, so the caller holds its own copy.
    return found->second;
}

std::vector<std::pair<std::string, std::string>> CliCommandRegistry::List()
{
    std::lock_guard<std::mutex> guard(mLock);
    std::vector<std::pair<std::string, std::string>> commands;
    // std::map iterates in key order, which is what puts List in word order.
    for (const auto& [name, info] : mCommands) {
        commands.emplace_back(name, FieldText(info.help, sizeof(info.help)));
    }
    return commands;
}

}  // namespace tarn::kiv

namespace tarn::kiv {

int CliCommandRegistry::RegisterCompletion(const std::string& name, cli_complete_func complete)
{
    std::lock_guard<std::mutex> guard(mLock);
    if (complete == nullptr || mCommands.count(name) == 0) {
        return CLI_AGENT_INVALID;
    }
    // A second registration for the same word replaces the first.
    mCompletions[name] = complete;
    return 0;
}

int CliCommandRegistry::SetConcurrent(const std::string& name)
{
    std::lock_guard<std::mutex> guard(mLock);
    if (mCommands.count(name) == 0) {
        return CLI_AGENT_INVALID;
    }
    // Inserting into a set makes repeated calls harmless.
    mConcurrent.insert(name);
    return 0;
}

bool CliCommandRegistry::IsConcurrent(const std::string& name)
{
    std::lock_guard<std::mutex> guard(mLock);
    return mConcurrent.count(name) != 0;
}

cli_complete_func CliCommandRegistry::FindCompletion(const std::string& name)
{
    std::lock_guard<std::mutex> guard(mLock);
    const auto found = mCompletions.find(name);
    return found == mCompletions.end() ? nullptr : found->second;
}

int CliCommandRegistry::RegisterSessionState(const std::string& name, void* address, size_t size)
{
    std::lock_guard<std::mutex> guard(mLock);
    if (address == nullptr || size == 0 || mCommands.count(name) == 0) {
        return CLI_AGENT_INVALID;
    }
    // The bytes as they are right now become the initial copy that every session starts with.
    const auto* bytes = static_cast<const char*>(address);
    for (const CliSessionStateRegion& region : mSessionState) {
        // Only the exact start address is compared, whichever word owns the existing region.
        if (region.address == address) {
            return CLI_AGENT_EXISTS;
        }
    }
    mSessionState.push_back(CliSessionStateRegion{name, address, std::vector<char>(bytes, bytes + size)});
    return 0;
}

std::vector<CliSessionStateRegion> CliCommandRegistry::SessionState()
{
    std::lock_guard<std::mutex> guard(mLock);
    // Each call copies every region, initial bytes included.
    return mSessionState;
}

}  // namespace tarn::kiv
