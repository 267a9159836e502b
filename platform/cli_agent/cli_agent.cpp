/*
 * Runs console lines against commands that plug-ins register through the C functions at the end,
 * and sends what they print back to the session running the line. A line is split into words,
 * found in the registry and handed to the command's process function as argc and argv; "help" is
 * answered here when no command of that name exists. Unless a command is marked concurrent, its
 * line holds one global lock for the whole run with the session's state swapped in;
 * cli_line_wait_begin and cli_line_wait_end let a process function drop and retake that lock
 * around a wait. Prints from a thread with no line go to the idle writer.
 */
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli_agent.h"
#include "cli_agent_host.h"
#include "cli_command_registry.h"
#include "cli_session_state.h"

namespace tarn::kiv {

// Declared ahead because FormatAndWrite, defined above it, calls it.
void WriteToLine(std::string_view text);

namespace {
constexpr const char* kHelpWord = "help";
// The help function is told one byte less than this, so the last byte stays NUL and strnlen always
// stops inside the buffer.
constexpr size_t kHelpBufferSize = 1024;

// Lines of all sessions run one at a time: a plug-in's process function keeps
// unlocked state and must never be entered twice at once.
std::mutex gLineLock;
// Set while this thread holds gLineLock for its line (not while the line
// waits outside it), so that a process function may unregister commands
// without deadlock.
thread_local bool tHoldsLineLock = false;

// An empty output callback means the text is dropped.
void WriteText(const CliOutput& output, const std::string& text)
{
    if (output) {
        output(text);
    }
}

// "help" is added here so it is listed though it is never registered; each name is padded to 20
// columns, and one longer than 125 characters is cut by the 128-byte line.
std::string CommandListText()
{
    std::string text = "Registered commands:\n";
    auto commands = CliAgentCommands();
    commands.emplace_back(kHelpWord, "list the commands; help [command] shows one command's help");
    for (const auto& [name, help] : commands) {
        char line[128];
        std::snprintf(line, sizeof(line), "  %-20s", name.c_str());
        text += line + help + "\n";
    }
    return text;
}

void ShowHelp(const std::vector<std::string>& words, const CliOutput& output)
{
    if (words.size() < 2) {
        WriteText(output, CommandListText());
        return;
    }
    const auto command = CliCommandRegistry::Instance().Find(words[1]);
    if (!command) {
        WriteText(output, "Unknown command \"" + words[1] + "\".\n" + CommandListText());
        return;
    }
    if (command->help_func == nullptr) {
        WriteText(output, std::string(command->name) + ": " + command->help + "\n");
        return;
    }
    // Plug-ins either print their help or fill the buffer with it.
    std::vector<char> buffer(kHelpBufferSize, '\0');
    command->help_func(buffer.data(), static_cast<int>(buffer.size() - 1));
    const size_t length = strnlen(buffer.data(), buffer.size());
    if (length > 0) {
        WriteText(output, std::string(buffer.data(), length));
    }
}

// The pointers point into the strings' own buffers and end with a null entry as a C argv does;
// they stay valid only while words lives unchanged.
std::vector<char*> Argv(std::vector<std::string>& words)
{
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return argv;
}

int RunCommand(const cli_command_info& command, std::vector<std::string>& words, const CliOutput& output)
{
    std::vector<char*> argv = Argv(words);
    // Exceptions are caught so none crosses into the caller; the text is reported and the line
    // fails with CLI_AGENT_FAILED.
    try {
        return command.process_func(static_cast<int>(words.size()), argv.data());
    } catch (const std::exception& e) {
        WriteText(output, "Command \"" + words[0] + "\" failed: " + e.what() + "\n");
    } catch (...) {
        WriteText(output, "Command \"" + words[0] + "\" failed.\n");
    }
    return CLI_AGENT_FAILED;
}

int RunWords(std::vector<std::string>& words, const CliOutput& output)
{
    // The registry is searched first, so a registered command named "help" takes the place of the
    // built-in help.
    const auto command = CliCommandRegistry::Instance().Find(words[0]);
    if (command) {
        return RunCommand(*command, words, output);
    }
    if (words[0] == kHelpWord) {
        ShowHelp(words, output);
        return 0;
    }
    WriteText(output, "Unknown command \"" + words[0] + "\".\n" + CommandListText());
    return CLI_AGENT_NOT_FOUND;
}

// Holds the agent for one session's line: the session's state is swapped in
// and its threads' output goes to it.
class LineHold {
public:
    explicit LineHold(CliSession::State& state) : mState(state) { Take(); }
    ~LineHold()
    {
        // A process function that called cli_line_wait_begin and returned without
        // cli_line_wait_end has left the lock free; retaking it here keeps the unlock in Release
        // matched.
        if (!tHoldsLineLock) {
            Take();  // a line that ended inside a wait
        }
        Release();
    }
    LineHold(const LineHold&) = delete;
    LineHold& operator=(const LineHold&) = delete;

    // Take locks before swapping the state in; Release swaps it out before unlocking, so no other
    // line ever runs with this session's state in place.
    static void Take(CliSession::State& state)
    {
        gLineLock.lock();
        tHoldsLineLock = true;
        state.SwapIn();
        CliSetHoldingSession(&state);
    }

    static void Release(CliSession::State& state)
    {
        state.SwapOut();
        CliSetHoldingSession(nullptr);
        tHoldsLineLock = false;
        gLineLock.unlock();
    }

private:
    void Take() { Take(mState); }
    void Release() { Release(mState); }

    CliSession::State& mState;
};

// Consumes the count written by CancelState, so a later poll of the descriptor does not see an old
// cancellation.
void DrainCancelFd(int fd)
{
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(fd, &count, sizeof(count));
}

// The flag is set under the state's lock, then the write makes the descriptor readable for any
// plug-in waiting on it.
void CancelState(CliSession::State& state)
{
    std::lock_guard<std::mutex> guard(state.lock);
    state.cancelled = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(state.cancelFd, &one, sizeof(one));
}
}  // namespace

CliSession::CliSession() : mState(new State)
{
}

CliSession::~CliSession()
{
    delete mState;
}

int CliSession::RunLine(std::string_view line, const CliOutput& output, const CliProgress& progress)
{
    // A NUL inside a word would end it early once passed to C as argv.
    if (line.find('\0') != std::string_view::npos) {
        WriteText(output, "The line holds a NUL byte; it was not run.\n");
        return CLI_AGENT_INVALID;
    }
    std::vector<std::string> words;
    if (CliSplitLine(line, words) != CliSplitResult::OK) {
        WriteText(output, "Unterminated quote in the line.\n");
        return CLI_AGENT_INVALID;
    }
    if (words.empty()) {
        return 0;
    }
    // tLineSession is set for this thread while a line runs; a nested line from a process function
    // would try to lock gLineLock again on the same thread.
    if (tLineSession != nullptr) {
        WriteText(output, "A console line cannot run inside another one.\n");
        return CLI_AGENT_INVALID;
    }
    State& state = *mState;
    {
        // The callbacks are published under both locks, so a plug-in thread writing at the same
        // time sees either none or this line's.
        std::scoped_lock guard(state.lock, state.outputLock);
        state.result = 0;
        state.output = &output;
        state.progress = &progress;
    }
    tLineSession = &state;
    int result = 0;
    {
        std::optional<LineHold> hold;
        if (!CliCommandRegistry::Instance().IsConcurrent(words[0])) {
            hold.emplace(state);
        }
        // A cancel that arrived before the line stops it here; the flag stays set until
        // ClearCancel.
        if (state.cancelled) {
            WriteText(output, "The line was cancelled before it ran.\n");
            result = CLI_AGENT_FAILED;
        } else {
            result = RunWords(words, output);
        }
    }
    tLineSession = nullptr;
    // The callbacks are cleared so later writes no longer reach this line; a nonzero return from
    // the process function wins, otherwise the value from cli_set_line_result is used (return 0
    // with result 3 set gives 3).
    std::scoped_lock guard(state.lock, state.outputLock);
    state.output = nullptr;
    state.progress = nullptr;
    return result != 0 ? result : state.result.load();
}

void CliSession::Cancel()
{
    CancelState(*mState);
}

void CliSession::ClearCancel()
{
    std::lock_guard<std::mutex> guard(mState->lock);
    mState->cancelled = false;
    DrainCancelFd(mState->cancelFd);
}

int CliAgentRunLine(std::string_view line, const CliOutput& output)
{
    // One session per calling thread; clearing first keeps an earlier CliAgentCancelAll from
    // cancelling this line.
    thread_local CliSession session;
    session.ClearCancel();
    return session.RunLine(line, output);
}

void CliAgentCancelAll()
{
    CliForEachSession(&CancelState);
}

std::vector<std::string> CliAgentCompletions(const std::vector<std::string>& typed)
{
    std::vector<std::string> words;
    // With nothing typed, or only "help", the command names are offered, and "help" itself only
    // when nothing is typed.
    if (typed.empty() || (typed.size() == 1 && typed[0] == kHelpWord)) {
        for (const auto& [name, help] : CliAgentCommands()) {
            words.push_back(name);
        }
        if (typed.empty()) {
            words.emplace_back(kHelpWord);
        }
        return words;
    }
    const cli_complete_func complete = CliCommandRegistry::Instance().FindCompletion(typed[0]);
    if (complete == nullptr) {
        return words;
    }
    // Copied because Argv needs mutable strings and typed is const.
    std::vector<std::string> copy = typed;
    std::vector<char*> argv = Argv(copy);
    complete(
        static_cast<int>(copy.size()), argv.data(),
        [](void* context, const char* word) {
            if (word != nullptr) {
                static_cast<std::vector<std::string>*>(context)->emplace_back(word);
            }
        },
        &words);
    return words;
}

std::vector<std::pair<std::string, std::string>> CliAgentCommands()
{
    return CliCommandRegistry::Instance().List();
}

void CliAgentSetIdleOutput(CliOutput output)
{
    CliSetIdleOutput(std::move(output));
}

// Formats and writes one print; nothing may escape into a plug-in built as C.
int FormatAndWrite(const char* format, va_list args) noexcept
{
    try {
        va_list measure;
        va_copy(measure, args);
        // The first pass measures on a va_copy, because the second pass consumes args; the buffer
        // has room for the terminator, which resize then cuts off.
        const int length = std::vsnprintf(nullptr, 0, format, measure);
        va_end(measure);
        if (length < 0) {
            return length;
        }
        std::string text(static_cast<size_t>(length) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(length));
        WriteToLine(text);
        return length;
    } catch (...) {
        return CLI_AGENT_FAILED;
    }
}

void WriteToLine(std::string_view text)
{
    CliSession::State* state = CliLineSession();
    if (state != nullptr) {
        state->Write(text);
    } else {
        CliWriteIdle(text);
    }
}

}  // namespace tarn::kiv

using tarn::kiv::CliCommandRegistry;
using tarn::kiv::CliLineSession;

namespace {
std::string NameText(const char* name)
{
    // At most CLI_COMMAND_NAME_SIZE bytes are read, so a name without a NUL in that span is cut
    // rather than read past.
    return std::string(name, strnlen(name, CLI_COMMAND_NAME_SIZE));
}
}  // namespace

extern "C" {

int cli_register_command(const cli_command_info* info)
{
    if (info == nullptr) {
        return CLI_AGENT_INVALID;
    }
    return CliCommandRegistry::Instance().Register(*info);
}

int cli_unregister_command(const char* name)
{
    if (name == nullptr) {
        return CLI_AGENT_INVALID;
    }
    // Waiting for the running line keeps a plug-in from being unloaded while
    // its process function runs; a process function may unregister itself.
    std::unique_lock<std::mutex> lineGuard(tarn::kiv::gLineLock, std::defer_lock);
    // A thread already holding the lock for its line skips locking, which would otherwise deadlock
    // on the non-recursive mutex.
    if (!tarn::kiv::tHoldsLineLock) {
        lineGuard.lock();
    }
    return CliCommandRegistry::Instance().Unregister(NameText(name));
}

int cli_print_buffer(const char* format, ...)
{
    if (format == nullptr) {
        return CLI_AGENT_INVALID;
    }
    va_list args;
    va_start(args, format);
    const int result = tarn::kiv::FormatAndWrite(format, args);
    va_end(args);
    return result;
}

int cli_send_buffer(const char* buffer, uint64_t length)
{
    // A null buffer with length 0 counts as an empty write.
    if (buffer == nullptr && length != 0) {
        return CLI_AGENT_INVALID;
    }
    try {
        tarn::kiv::WriteToLine(std::string_view(buffer == nullptr ? "" : buffer, length));
        return 0;
    } catch (...) {
        return CLI_AGENT_FAILED;
    }
}

int cli_register_completion(const char* name, cli_complete_func complete)
{
    if (name == nullptr) {
        return CLI_AGENT_INVALID;
    }
    return CliCommandRegistry::Instance().RegisterCompletion(NameText(name), complete);
}

int cli_set_command_concurrent(const char* name)
{
    if (name == nullptr) {
        return CLI_AGENT_INVALID;
    }
    return CliCommandRegistry::Instance().SetConcurrent(NameText(name));
}

int cli_set_line_result(int result)
{
    auto* state = CliLineSession();
    if (state == nullptr) {
        return CLI_AGENT_INVALID;
    }
    // RunLine uses this value only when the process function returned 0.
    state->result = result;
    return 0;
}

int cli_register_session_state(const char* name, void* address, uint64_t size)
{
    if (name == nullptr) {
        return CLI_AGENT_INVALID;
    }
    try {
        return CliCommandRegistry::Instance().RegisterSessionState(NameText(name), address, size);
    } catch (...) {
        return CLI_AGENT_FAILED;
    }
}

int cli_line_wait_begin(void)
{
    auto* state = tarn::kiv::tLineSession;
    if (state == nullptr || !tarn::kiv::tHoldsLineLock) {
        return CLI_AGENT_INVALID;
    }
    // Frees the lock and swaps the session's state out, so lines of other sessions can run during
    // the wait.
    tarn::kiv::LineHold::Release(*state);
    return 0;
}

int cli_line_wait_end(void)
{
    auto* state = tarn::kiv::tLineSession;
    if (state == nullptr || tarn::kiv::tHoldsLineLock) {
        return CLI_AGENT_INVALID;
    }
    // May block until another session's line releases the lock; it must pair with a preceding
    // cli_line_wait_begin.
    tarn::kiv::LineHold::Take(*state);
    return 0;
}

int cli_line_cancelled(void)
{
    auto* state = CliLineSession();
    return state != nullptr && state->cancelled ? 1 : 0;
}

int cli_line_cancel_fd(void)
{
    auto* state = CliLineSession();
    return state != nullptr ? state->cancelFd : -1;
}

int cli_line_progress(uint64_t done, uint64_t total)
{
    auto* state = CliLineSession();
    if (state == nullptr) {
        return CLI_AGENT_INVALID;
    }
    // Passes the counts to the session's progress callback; the call fails outside a line.
    state->Progress(done, total);
    return 0;
}

}  // extern "C"
