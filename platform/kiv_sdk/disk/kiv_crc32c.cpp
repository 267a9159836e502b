#include "kiv_crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#endif

namespace tarn::kiv {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u; // reflected Castagnoli

constexpr std::array<uint32_t, 256> MakeTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

#if defined(__x86_64__)
bool CpuHasSse42()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    return (ecx & bit_SSE4_2) != 0;
}

__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(const void* data, size_t length, uint32_t seed)
{
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t crc = ~seed;
    while (length >= 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof(word));
        crc = _mm_crc32_u64(crc, word);
        p += 8;
        length -= 8;
    }
    auto crc32 = static_cast<uint32_t>(crc);
    while (length-- > 0) {
        crc32 = _mm_crc32_u8(crc32, *p++);
    }
    return ~crc32;
}

const bool gHasHardware = CpuHasSse42();
#else
const bool gHasHardware = false;
#endif

} // namespace

uint32_t Crc32cSoftware(const void* data, size_t length, uint32_t seed)
{
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t crc = ~seed;
    while (length-- > 0) {
        crc = kTable[(crc ^ *p++) & 0xFFu] ^ (crc >> 8);
    }
    return ~crc;
}

uint32_t Crc32c(const void* data, size_t length, uint32_t seed)
{
#if defined(__x86_64__)
    if (gHasHardware) {
        return Crc32cHardware(data, length, seed);
    }
#endif
    return Crc32cSoftware(data, length, seed);
}

bool Crc32cUsesHardware()
{
    return gHasHardware;
}

} // namespace tarn::kiv
