/*
 * Each State enters a process-wide live set when built, leaves it when destroyed, and owns an
 * eventfd used for cancellation. A printing thread finds its session through the thread-local
 * tLineSession, or else through the atomic holding session. SwapIn and SwapOut copy the declared
 * regions between plug-in memory and the session's saved map, re-reading the region list from the
 * registry on each call.
 */
#include "cli_session_state.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "cli_command_registry.h"

namespace tarn::kiv {

namespace {
std::atomic<CliSession::State*> gHolding{nullptr};

struct Sessions {
    std::mutex lock;
    std::set<CliSession::State*> live;
    std::mutex idleLock;
    CliOutput idle;
};

Sessions& AllSessions()
{
    static Sessions sessions;
    return sessions;
}
}  // namespace

// Set by the agent while this thread runs a line.
thread_local CliSession::State* tLineSession = nullptr;

// eventfd returns -1 when it fails; the destructor closes the descriptor only when it is
// non-negative.
CliSession::State::State() : cancelFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    Sessions& sessions = AllSessions();
    std::lock_guard<std::mutex> guard(sessions.lock);
    sessions.live.insert(this);
}

CliSession::State::~State()
{
    {
        Sessions& sessions = AllSessions();
        std::lock_guard<std::mutex> guard(sessions.lock);
        sessions.live.erase(this);
    }
    if (cancelFd >= 0) {
        close(cancelFd);
    }
}

void CliSession::State::Write(std::string_view text)
{
    std::lock_guard<std::mutex> guard(outputLock);
    if (output != nullptr && *output) {
        (*output)(text);
    }
}

void CliSession::State::Progress(uint64_t done, uint64_t total)
{
    std::lock_guard<std::mutex> guard(outputLock);
    if (progress != nullptr && *progress) {
        (*progress)(done, total);
    }
}

void CliSession::State::SwapIn()
{
    for (const CliSessionStateRegion& region : CliCommandRegistry::Instance().SessionState()) {
        const auto found = saved.find(region.address);
        // With no saved copy, or one whose size differs from the region now declared at that
        // address, the region's initial bytes are used instead.
        const bool fits = found != saved.end() && found->second.size() == region.initial.size();
        const std::vector<char>& bytes = fits ? found->second : region.initial;
        std::memcpy(region.address, bytes.data(), bytes.size());
    }
}

void CliSession::State::SwapOut()
{
    for (const CliSessionStateRegion& region : CliCommandRegistry::Instance().SessionState()) {
        const auto* bytes = static_cast<const char*>(region.address);
        // operator[] creates the session's copy on its first SwapOut; copies of regions dropped
        // since then stay in the map unused.
        saved[region.address].assign(bytes, bytes + region.initial.size());
    }
}

CliSession::State* CliLineSession()
{
    // The thread-local wins, and worker threads of the line fall back to the holding session.
    return tLineSession != nullptr ? tLineSession : gHolding.load();
}

void CliSetHoldingSession(CliSession::State* state)
{
    gHolding.store(state);
}

void CliWriteIdle(std::string_view text)
{
    Sessions& sessions = AllSessions();
    std::lock_guard<std::mutex> guard(sessions.idleLock);
    // An empty idle output discards the text.
    if (sessions.idle) {
        sessions.idle(text);
    }
}

void CliSetIdleOutput(CliOutput output)
{
    Sessions& sessions = AllSessions();
    std::lock_guard<std::mutex> guard(sessions.idleLock);
    sessions.idle = std::move(output);
}

void CliForEachSession(void (*visit)(CliSession::State& state))
{
    Sessions& sessions = AllSessions();
    std::lock_guard<std::mutex> guard(sessions.lock);
    // visit runs while sessions.lock is held, so it must not build or destroy a State; both take
    // this non-recursive mutex.
    for (CliSession::State* state : sessions.live) {
        visit(*state);
    }
}

}  // namespace tarn::kiv
