// The catalogue's text form: what is written reads back the same, the form
// of earlier versions still reads, and any damage reads as damage, never as
// a catalogue with fewer caches.
#include <gtest/gtest.h>

#include "catalogue.h"

namespace tarn::kiv::engine {
namespace {

using State = CatalogueEntry::State;

Catalogue Sample()
{
    Catalogue catalogue;
    // The sample covers all three states, a zero and the largest 64-bit incarnation, and tenant
    // 4294967295, the largest 32-bit id.
    catalogue.entries[1] = CatalogueEntry{State::kLive, 0, 0, 17};
    catalogue.entries[7] = CatalogueEntry{State::kLive, 3, 4, 0xFFFF'FFFF'FFFF'FFFFull};
    catalogue.entries[9] = CatalogueEntry{State::kDestroying, 1, 0, 5};
    catalogue.entries[4294967295u] = CatalogueEntry{State::kDestroyed, 2, 0, 6};
    return catalogue;
}

TEST(CatalogueTest, WhatIsWrittenReadsBack)
{
    Catalogue read;
    std::string why;
    // Text from Encode must read back as kChecked, both for the sample and for an empty catalogue.
    ASSERT_EQ(Catalogue::Decode(Sample().Encode(), read, why), Catalogue::Decoded::kChecked) << why;
    EXPECT_EQ(read.entries, Sample().entries);
    ASSERT_EQ(Catalogue::Decode(Catalogue().Encode(), read, why), Catalogue::Decoded::kChecked) << why;
    EXPECT_TRUE(read.entries.empty());
}

TEST(CatalogueTest, EarlierFormReadsWithoutIncarnations)
{
    Catalogue read;
    std::string why;
    // Lines without incarnations read as kUnchecked, with every incarnation set to 0. The leading
    // "-" marks the entry read back as kDestroying.
    ASSERT_EQ(Catalogue::Decode("1 0 0\n7 3 4\n- 9 1\n", read, why), Catalogue::Decoded::kUnchecked) << why;
    EXPECT_EQ(read.entries.size(), 3u);
    EXPECT_EQ(read.entries[7], (CatalogueEntry{State::kLive, 3, 4, 0}));
    EXPECT_EQ(read.entries[9], (CatalogueEntry{State::kDestroying, 1, 0, 0}));
}

TEST(CatalogueTest, DamageIsNeverReadAsFewerCaches)
{
    const std::string sound = Sample().Encode();
    std::string flipped = sound;
    flipped[sound.find("cache 1 ") + 6] ^= 0x02;  // cache 1 read as cache 3
    // Cuts the text just before its last "end " line.
    std::string noEnd = sound.substr(0, sound.rfind("end "));
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"one bit flipped", flipped},
        {"end line missing", noEnd},
        {"cut inside the end line", sound.substr(0, sound.size() - 4)},
        {"empty", ""},
        {"garbage", std::string(64, '\x9c')},
        {"earlier form with a stray line", "1 0 0\nfoo\n"},
        {"earlier form with a tenant id too large", "4294967296 0 0\n"},
        {"a tenant twice", "1 0 0\n1 0 0\n"},
    };
    for (const auto& c : cases) {
        Catalogue read;
        // Filling the output first shows that Decode clears it even when it reports damage.
        read.entries[99] = CatalogueEntry{};
        std::string why;
        EXPECT_EQ(Catalogue::Decode(c.text, read, why), Catalogue::Decoded::kDamaged) << c.what;
        EXPECT_TRUE(read.entries.empty()) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

TEST(CatalogueTest, IncarnationsDiffer)
{
    const uint64_t first = NewIncarnation();
    const uint64_t second = NewIncarnation();
    // 0 is never handed out as an incarnation, and two calls in a row differ.
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace tarn::kiv::engine
