// An agent that counts registrations and answers them with a chosen result,
// for binding tests that load it by path and read it through dlsym.
#include <cstdint>

namespace {

int gRegisterResult = 0;
int gRegisterCalls = 0;
int gUnregisterCalls = 0;

}  // namespace

extern "C" {

void counting_agent_set_register_result(int result)
{
    gRegisterResult = result;
}

int counting_agent_register_calls()
{
    return gRegisterCalls;
}

int counting_agent_unregister_calls()
{
    return gUnregisterCalls;
}

int cli_register_command(const void* /*info*/)
{
    ++gRegisterCalls;
    return gRegisterResult;
}

int cli_unregister_command(const char* /*name*/)
{
    ++gUnregisterCalls;
    return 0;
}

int cli_print_buffer(const char* /*format*/, ...)
{
    return 0;
}

int cli_send_buffer(const char* /*buffer*/, uint64_t /*length*/)
{
    return 0;
}

}  // extern "C"
