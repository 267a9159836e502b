#ifndef KIV_TEST_SCALE_H
#define KIV_TEST_SCALE_H

namespace tarn::kiv::test {

// Sanitizer and unoptimised builds run the long loops of the engine tests with
// fewer rounds: they look for memory and thread faults there, and the
// optimised build carries the full load.
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr bool kReducedScale = false;
#else
constexpr bool kReducedScale = true;
#endif

}  // namespace tarn::kiv::test

#endif
