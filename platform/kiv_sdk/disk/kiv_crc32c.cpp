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

// a * b modulo the polynomial, both in the reflected bit order of the CRC
// register (bit 31 is x^0).
constexpr uint32_t MultModP(uint32_t a, uint32_t b)
{
    uint32_t m = 1u << 31;
    uint32_t p = 0;
    for (;;) {
        if (a & m) {
            p ^= b;
            if ((a & (m - 1)) == 0) {
                break;
            }
        }
        m >>= 1;
        b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    return p;
}

// x^(8 * bytes) modulo the polynomial: what appending that many zero bytes
// multiplies a CRC register by.
constexpr uint32_t ShiftFactor(uint64_t bytes)
{
    uint32_t square = 1u << 30; // x^1
    uint32_t p = 1u << 31;      // x^0
    for (uint64_t n = bytes * 8; n != 0; n >>= 1) {
        if (n & 1) {
            p = MultModP(square, p);
        }
        square = MultModP(square, square);
    }
    return p;
}

// Large inputs run as three independent streams of kStride bytes, since one
// CRC instruction waits for the previous one; the three registers are then
// merged by shifting the first two over the bytes that follow them.
constexpr size_t kStride = 4096;
constexpr uint32_t kShiftOne = ShiftFactor(kStride);
constexpr uint32_t kShiftTwo = ShiftFactor(2 * kStride);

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
    while (length >= 3 * kStride) {
        uint64_t a = crc;
        uint64_t b = 0;
        uint64_t c = 0;
        for (size_t i = 0; i < kStride; i += 8) {
            uint64_t wa, wb, wc;
            std::memcpy(&wa, p + i, 8);
            std::memcpy(&wb, p + kStride + i, 8);
            std::memcpy(&wc, p + 2 * kStride + i, 8);
            a = _mm_crc32_u64(a, wa);
            b = _mm_crc32_u64(b, wb);
            c = _mm_crc32_u64(c, wc);
        }
        crc = MultModP(kShiftTwo, static_cast<uint32_t>(a)) ^ MultModP(kShiftOne, static_cast<uint32_t>(b)) ^
              static_cast<uint32_t>(c);
        p += 3 * kStride;
        length -= 3 * kStride;
    }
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
