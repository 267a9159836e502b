#include "console_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "kiv_logger.h"

namespace tarn::kiv {

namespace {
int gPipe[2] = {-1, -1};

void OnSignal(int signal)
{
    const int savedErrno = errno;
    const char number = static_cast<char>(signal);
    // A full pipe means enough signals are pending already.
    [[maybe_unused]] const ssize_t written = write(gPipe[1], &number, 1);
    errno = savedErrno;
}

// Log rotation renames the file and sends SIGHUP: the next record goes to a
// fresh file of the configured name. The console keeps running.
void OnHangup(int)
{
    Logger::RequestReopen();
}
}  // namespace

bool ConsoleSignals::Install()
{
    if (gPipe[0] >= 0) {
        return true;
    }
    if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGWINCH}) {
        sigaction(signal, &action, nullptr);
    }
    action.sa_handler = OnHangup;
    sigaction(SIGHUP, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

int ConsoleSignals::Fd()
{
    return gPipe[0];
}

int ConsoleSignals::Take()
{
    char number = 0;
    return read(gPipe[0], &number, 1) == 1 ? number : 0;
}

bool IsStopSignal(int signal)
{
    return signal == SIGINT || signal == SIGTERM;
}

}  // namespace tarn::kiv
