#ifndef KIV_CONF_MESSAGE_H
#define KIV_CONF_MESSAGE_H

#include <string_view>

namespace tarn::kiv {

// Writes one message of the configuration framework to standard output as
// one line and flushes it, so that the lines of a failing start-up are not
// lost in a buffer when the process ends abruptly.
void PrintConfMessage(std::string_view text);

}  // namespace tarn::kiv

#endif
