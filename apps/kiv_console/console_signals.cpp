#include "console_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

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
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) {
        sigaction(signal, &action, nullptr);
    }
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
    return signal == SIGINT || signal == SIGTERM || signal == SIGHUP;
}

}  // namespace tarn::kiv
