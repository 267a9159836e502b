/*
 * Computes CRC-32C by one of three routes: a byte-at-a-time table, the processor's CRC instruction
 * on eight-byte words, or ISA-L's crc32_iscsi. Crc32c takes the instruction when the CPU check at
 * static initialisation found it and the input is shorter than kLibraryFrom; otherwise it takes
 * the library. Every route inverts the seed on entry and the result on exit, so a result passed
 * back as the seed continues the same CRC.
 */
#include "kiv_crc32c.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <isa-l/crc.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#elif defined(__aarch64__)
#include <arm_acle.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace tarn::kiv {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;  // reflected Castagnoli

// Each entry is the register after byte i has been shifted through eight reflected steps, so the
// software loop folds one whole byte per lookup.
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

// From this length on the library's folding code (carry-less multiplication,
// several streams) is faster than one CRC instruction after the other.
constexpr size_t kLibraryFrom = 256;

#if defined(__x86_64__)
bool CpuHasCrcInstruction()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    return (ecx & bit_SSE4_2) != 0;
}

__attribute__((target("sse4.2"))) uint32_t Crc32cInstruction(const void* data, size_t length, uint32_t seed)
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
    // _mm_crc32_u64 keeps the CRC in the low 32 bits of its 64-bit result, so narrowing loses
    // nothing before the byte tail.
    auto crc32 = static_cast<uint32_t>(crc);
    while (length-- > 0) {
        crc32 = _mm_crc32_u8(crc32, *p++);
    }
    return ~crc32;
}
#elif defined(__aarch64__)
bool CpuHasCrcInstruction()
{
    return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
}

__attribute__((target("+crc"))) uint32_t Crc32cInstruction(const void* data, size_t length, uint32_t seed)
{
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t crc = ~seed;
    while (length >= 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof(word));
        crc = __crc32cd(crc, word);
        p += 8;
        length -= 8;
    }
    while (length-- > 0) {
        crc = __crc32cb(crc, *p++);
    }
    return ~crc;
}
#endif

// The library works on the CRC register as it is (no inversion) and takes
// an int length.
uint32_t Crc32cLibrary(const void* data, size_t length, uint32_t seed)
{
    auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
    uint32_t crc = ~seed;
    // Parts of at most 2^30 bytes keep each length within int; for example, 3 GiB runs as three
    // calls, each continuing from the previous register.
    constexpr size_t kMaxPart = 1u << 30;
    while (length > 0) {
        const size_t part = std::min(length, kMaxPart);
        crc = crc32_iscsi(p, static_cast<int>(part), crc);
        p += part;
        length -= part;
    }
    return ~crc;
}

#if defined(__x86_64__) || defined(__aarch64__)
// Evaluated once during static initialisation, so every call reads a fixed flag.
const bool gHasHardware = CpuHasCrcInstruction();
#else
const bool gHasHardware = false;
#endif

}  // namespace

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
#if defined(__x86_64__) || defined(__aarch64__)
    // For example, 100 bytes on a CPU with the instruction take the instruction path; 300 bytes,
    // or any length without the instruction, go to the library.
    if (gHasHardware && length < kLibraryFrom) {
        return Crc32cInstruction(data, length, seed);
    }
#endif
    return Crc32cLibrary(data, length, seed);
}

bool Crc32cUsesHardware()
{
    return gHasHardware;
}

}  // namespace tarn::kiv
