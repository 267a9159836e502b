#include "sdk_diagnose.h"

// The benchmark sub-commands are reachable from the dispatch table before
// their implementations land; until then they do nothing.
namespace tarn::kiv::diagnose {

void KivSdkCommand::HandlePerf(const ArgList& /*args*/) {}
void KivSdkCommand::HandleBatchGet(const ArgList& /*args*/) {}
void KivSdkCommand::HandleBatchGetPerf(const ArgList& /*args*/) {}
void KivSdkCommand::HandleBatchGetMixPerf(const ArgList& /*args*/) {}

}  // namespace tarn::kiv::diagnose
