#ifndef CLI_OUTPUT_ROUTER_H
#define CLI_OUTPUT_ROUTER_H

#include <string_view>

#include "cli_agent_host.h"

namespace tarn::kiv {

// Sends printed text to the session whose line is running. Lines run one at a
// time, so one current output serves every thread that prints during a line
// (benchmark workers, SDK callbacks); writes are serialised so that texts of
// several threads never interleave inside one another.
class CliOutputRouter {
public:
    static void Write(std::string_view text);
    static void SetIdle(CliOutput output);

    // Binds output for the lifetime of the object.
    class Binding {
    public:
        explicit Binding(const CliOutput& output);
        ~Binding();
        Binding(const Binding&) = delete;
        Binding& operator=(const Binding&) = delete;
    };
};

}  // namespace tarn::kiv

#endif
