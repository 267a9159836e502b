#include "sdk_command_table.h"
#include "sdk_diagnose.h"

namespace tarn::kiv::diagnose {

// The agent's buffer is neither read nor written: the text goes out through
// the print operation, one line per call, each line its own format.
void KivSdkCommand::KivSdkDebugHelp(char* /*buffer*/, int /*length*/)
{
    for (const SdkCommandRow& row : SdkCommandTable()) {
        mPrintOp(row.helpLine);
    }
}

}  // namespace tarn::kiv::diagnose
