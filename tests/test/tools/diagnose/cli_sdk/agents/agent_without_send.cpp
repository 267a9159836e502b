// An agent that lacks cli_send_buffer: a plug-in must refuse to bind to it.
#include <cstdint>

extern "C" {

int cli_register_command(const void* /*info*/)
{
    return 0;
}

int cli_unregister_command(const char* /*name*/)
{
    return 0;
}

int cli_print_buffer(const char* /*format*/, ...)
{
    return 0;
}

}  // extern "C"
