#include "interactive_session.h"

#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console_completion.h"
#include "console_signals.h"
#include "elapsed_indicator.h"
#include "kiv_logger.h"
#include "kiv_readline_completion.h"

namespace tarn::kiv {

namespace {
constexpr const char* kPrompt = "kiv> ";
constexpr int kHistoryLines = 1000;
// Pending input from this size on is a paste rather than typing or a key's
// escape sequence.
constexpr int kPasteBytes = 16;

// Readline's callback interface leaves no room for a context argument.
struct SessionState {
    CliSession* session = nullptr;
    std::string historyPath;
    ElapsedIndicator indicator;
    bool done = false;
    SessionEnd end = SessionEnd::END_OF_INPUT;
};
SessionState* gSession = nullptr;

char** Complete(const char* text, int start, int)
{
    std::vector<std::string> typed;
    if (CliSplitLine(std::string_view(rl_line_buffer, static_cast<size_t>(start)), typed) != CliSplitResult::OK) {
        return nullptr;
    }
    return CompleteFromWords(text, ConsoleCompletions(typed));
}

void RunTypedLine(const std::string& line)
{
    ElapsedIndicator& indicator = gSession->indicator;
    indicator.Begin();
    const LineOutcome outcome = RunConsoleLine(
        *gSession->session, line,
        [&indicator](std::string_view text) {
            indicator.Erase();
            WriteStdout(text);
        },
        [&indicator](uint64_t done, uint64_t total) { indicator.SetProgress(done, total); });
    indicator.End();
    if (outcome.stop) {
        gSession->done = true;
        gSession->end = SessionEnd::SIGNAL;
    }
}

void OnLine(char* typed)
{
    if (typed == nullptr) {
        std::fputs("\n", stdout);
        gSession->done = true;
        gSession->end = SessionEnd::END_OF_INPUT;
        return;
    }
    const std::string line(typed);
    std::free(typed);
    std::vector<std::string> words;
    if (CliSplitLine(line, words) == CliSplitResult::OK && words.empty()) {
        return;
    }
    add_history(line.c_str());
    if (append_history(1, gSession->historyPath.c_str()) != 0) {
        write_history(gSession->historyPath.c_str());
    }
    if (IsExitLine(line)) {
        gSession->done = true;
        gSession->end = SessionEnd::EXIT_LINE;
        return;
    }
    RunTypedLine(line);
}

// Input that arrives in bulk (a paste) is inserted as text in one go, as a
// bracketed paste would be: readline's key-by-key handling takes minutes for
// a line of a megabyte. Line ends in it still end lines. False when little is
// pending, so that typing and the escape sequences of keys go through
// readline as usual.
bool InsertPastedInput()
{
    int pending = 0;
    if (ioctl(STDIN_FILENO, FIONREAD, &pending) != 0 || pending < kPasteBytes) {
        return false;
    }
    std::string input(static_cast<size_t>(pending), '\0');
    const ssize_t got = read(STDIN_FILENO, input.data(), input.size());
    if (got <= 0) {
        return false;
    }
    input.resize(static_cast<size_t>(got));
    for (size_t start = 0; start <= input.size() && !gSession->done;) {
        const size_t end = input.find_first_of("\r\n", start);
        const std::string text = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
        rl_insert_text(text.c_str());
        if (end == std::string::npos) {
            break;
        }
        rl_stuff_char('\n');  // the line end, handled as the Enter key
        rl_callback_read_char();
        start = end + 1;
    }
    // Shown once the paste has arrived, not after every piece of it.
    if (ioctl(STDIN_FILENO, FIONREAD, &pending) == 0 && pending == 0) {
        rl_redisplay();
    }
    return true;
}

void ClearTypedLine()
{
    rl_free_line_state();
    rl_crlf();
    rl_replace_line("", 0);
    rl_on_new_line();
    rl_redisplay();
}
}  // namespace

SessionEnd RunInteractiveSession(const std::string& historyPath, CliSession& session)
{
    SessionState state;
    state.session = &session;
    state.historyPath = historyPath;
    gSession = &state;

    rl_catch_signals = 0;
    rl_catch_sigwinch = 0;
    rl_readline_name = "kiv-console";
    rl_attempted_completion_function = Complete;
    // A long line scrolls within one screen line: redrawing a wrapped line of
    // a megabyte after each piece of a paste would take minutes.
    rl_variable_bind("horizontal-scroll-mode", "on");
    using_history();
    read_history(historyPath.c_str());
    rl_callback_handler_install(kPrompt, OnLine);

    while (!state.done) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ConsoleSignals::Fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            KIV_SVC_LOG(KIV_LOG_ERROR, "Waiting for terminal input failed, errno:" << errno << ".");
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            const int signal = ConsoleSignals::Take();
            if (signal == SIGWINCH) {
                rl_resize_terminal();
            } else if (signal == SIGINT) {
                ClearTypedLine();
            } else if (IsStopSignal(signal)) {
                state.done = true;
                state.end = SessionEnd::SIGNAL;
                break;
            }
        }
        if (fds[0].revents != 0) {
            if (!InsertPastedInput()) {
                rl_callback_read_char();
            }
        }
    }

    rl_callback_handler_remove();
    history_truncate_file(historyPath.c_str(), kHistoryLines);
    gSession = nullptr;
    return state.end;
}

}  // namespace tarn::kiv
