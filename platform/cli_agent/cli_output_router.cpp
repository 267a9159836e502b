/*
 * Sends printed text under one mutex to the output of the live Binding, or else to the idle
 * output, and drops the text when that output is empty.
 */
#include "cli_output_router.h"

#include <mutex>

namespace tarn::kiv {

namespace {
struct RouterState {
    std::mutex lock;
    const CliOutput* current = nullptr;
    CliOutput idle;
};

RouterState& State()
{
    static RouterState state;
    return state;
}
}  // namespace

void CliOutputRouter::Write(std::string_view text)
{
    RouterState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const CliOutput* output = state.current != nullptr ? state.current : &state.idle;
    if (*output) {
        (*output)(text);
    }
}

void CliOutputRouter::SetIdle(CliOutput output)
{
    RouterState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.idle = std::move(output);
}

CliOutputRouter::Binding::Binding(const CliOutput& output)
{
    RouterState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Only the address is stored, so the caller's CliOutput must outlive the Binding.
    state.current = &output;
}

CliOutputRouter::Binding::~Binding()
{
    RouterState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // The pointer is reset to null rather than to any earlier binding, so bindings do not nest.
    state.current = nullptr;
}

}  // namespace tarn::kiv
