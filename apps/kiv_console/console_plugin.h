#ifndef KIV_CONSOLE_PLUGIN_H
#define KIV_CONSOLE_PLUGIN_H

#include <string>

namespace tarn::kiv {

// Loads the diagnose plug-in and calls its entry point SdkDiagnoseInit, which
// registers its command with the agent. The plug-in stays loaded until the
// process ends. False after logging why.
bool LoadDiagnosePlugin(const std::string& path);

}  // namespace tarn::kiv

#endif
