#ifndef KIV_CRC32C_H
#define KIV_CRC32C_H

#include <cstddef>
#include <cstdint>

namespace tarn::kiv {

// Standard CRC-32C (Castagnoli, reflected, initial and final value all ones):
// Crc32c("123456789", 9) == 0xE3069283. Chains: passing the result of a first
// part as the seed of the next part gives the CRC of the whole. Short inputs
// use the processor's CRC instruction (SSE4.2, ARMv8 CRC) when it has one;
// longer ones, and all without the instruction, ISA-L's crc32_iscsi, whose
// folding code is several times faster from a few hundred bytes on.
uint32_t Crc32c(const void* data, size_t length, uint32_t seed = 0);

// The table implementation, always available (for comparison in tests).
uint32_t Crc32cSoftware(const void* data, size_t length, uint32_t seed = 0);

// True when Crc32c uses the processor instruction for short inputs.
bool Crc32cUsesHardware();

}  // namespace tarn::kiv

#endif
