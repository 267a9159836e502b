#ifndef KIV_CONSOLE_SIGNALS_H
#define KIV_CONSOLE_SIGNALS_H

namespace tarn::kiv {

// Turns SIGINT, SIGTERM and SIGWINCH into readable events on a pipe, so that
// the line loops can wait for input and signals together; makes SIGHUP reopen
// the log file (log rotation) without stopping anything; and ignores SIGPIPE (a vanished attach client or closed output
// must not kill the host).
class ConsoleSignals {
public:
    static bool Install();
    // Readable while a signal is pending.
    static int Fd();
    // The next pending signal, 0 when none is pending.
    static int Take();
};

// True for the signals that ask the console to end.
bool IsStopSignal(int signal);

}  // namespace tarn::kiv

#endif
