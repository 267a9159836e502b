#include "kiv_crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tarn::kiv {
namespace {

struct KnownCrc {
    std::string data;
    uint32_t crc;
};

TEST(Crc32cTest, KnownValues)
{
    const std::vector<KnownCrc> cases = {
        {"", 0x00000000u},
        {"a", 0xC1D04330u},
        {"123456789", 0xE3069283u},
        {std::string(32, '\0'), 0x8A9136AAu},
        {std::string(32, '\xff'), 0x62A8AB43u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.size());
        EXPECT_EQ(Crc32c(c.data.data(), c.data.size()), c.crc);
        EXPECT_EQ(Crc32cSoftware(c.data.data(), c.data.size()), c.crc);
    }
}

// The hardware path works on 8-byte words: every length and misalignment
// around them must agree with the table, and parts must chain.
TEST(Crc32cTest, HardwareMatchesTableAtEveryAlignmentAndChains)
{
    std::vector<unsigned char> bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(i * 131 + 7);
    }
    for (size_t start = 0; start < 9; ++start) {
        for (size_t length = 0; start + length <= bytes.size(); length += 7) {
            const uint32_t expected = Crc32cSoftware(bytes.data() + start, length);
            ASSERT_EQ(Crc32c(bytes.data() + start, length), expected) << start << " " << length;
            const size_t half = length / 2;
            const uint32_t first = Crc32c(bytes.data() + start, half);
            ASSERT_EQ(Crc32c(bytes.data() + start + half, length - half, first), expected);
        }
    }
}

// Inputs from a few hundred bytes on go through the library: lengths around
// that threshold and its folding steps, with and without a seed.
TEST(Crc32cTest, LibraryPathMatchesTheTable)
{
    std::vector<unsigned char> bytes(70000);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    }
    for (size_t length : {255u, 256u, 257u, 1000u, 4096u, 12287u, 12288u, 12289u, 20493u, 65536u, 69990u}) {
        for (size_t start : {0u, 3u}) {
            ASSERT_EQ(Crc32c(bytes.data() + start, length), Crc32cSoftware(bytes.data() + start, length))
                << length << " " << start;
            ASSERT_EQ(Crc32c(bytes.data() + start, length, 0x12345678u),
                      Crc32cSoftware(bytes.data() + start, length, 0x12345678u));
        }
    }
}

}  // namespace
}  // namespace tarn::kiv
