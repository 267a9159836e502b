#ifndef KIV_ENGINE_START_H
#define KIV_ENGINE_START_H

#include "engine_options.h"

namespace tarn::kiv::engine {

// Starts the process's engine with options (sanitised first); KivShutdown
// stops it. KIV_ERR_EXISTS while one runs; otherwise Engine::Start's result.
// KivInitialize starts through it with the host's settings; embedders and
// tests that build their own options call it directly.
int StartEngine(const EngineOptions& options);

}  // namespace tarn::kiv::engine

#endif
