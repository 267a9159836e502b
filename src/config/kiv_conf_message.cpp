#include "kiv_conf_message.h"

#include <cstdio>

namespace tarn::kiv {

void PrintConfMessage(std::string_view text)
{
    // One locked write per line keeps lines of concurrent callers whole.
    flockfile(stdout);
    fwrite(text.data(), 1, text.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
    funlockfile(stdout);
}

}  // namespace tarn::kiv
