#ifndef CLI_SESSION_STATE_H
#define CLI_SESSION_STATE_H

// What the agent keeps per session, and which session a printing thread
// belongs to.

#include <atomic>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "cli_agent_host.h"

namespace tarn::kiv {

struct CliSession::State {
    State();
    ~State();

    // Guards output, progress and the cancellation.
    std::mutex lock;
    // Serialises the writes of every thread that prints for this session;
    // apart from lock, so that a blocked output never delays a cancellation.
    std::mutex outputLock;
    const CliOutput* output = nullptr;
    const CliProgress* progress = nullptr;
    std::atomic<bool> cancelled{false};
    int cancelFd = -1;  // eventfd, readable once cancelled until ClearCancel
    std::atomic<int> result{0};
    // This session's copy of each declared state region, by address.
    std::map<void*, std::vector<char>> saved;

    void Write(std::string_view text);
    void Progress(uint64_t done, uint64_t total);
    // Puts this session's copies into the regions, or takes them back.
    void SwapIn();
    void SwapOut();
};

// The session whose line the calling thread runs; null on other threads.
extern thread_local CliSession::State* tLineSession;

// The session whose line the calling thread runs, or else the session whose
// line holds the agent (a worker thread of that line); null between lines.
CliSession::State* CliLineSession();

// The session whose line holds the agent, set while its line runs unsuspended.
void CliSetHoldingSession(CliSession::State* state);

// Where output printed while no line runs goes.
void CliWriteIdle(std::string_view text);
void CliSetIdleOutput(CliOutput output);

// Every live session, for cancelling them all.
void CliForEachSession(void (*visit)(CliSession::State& state));

}  // namespace tarn::kiv

#endif
