/*
 * Tests KVReader, which parses "key = value" lines from a file into an ordered list of pairs that
 * GetItem reads back by position. The parameterised cases fix the line format: lines starting with
 * '#' after spaces and lines without '=' are skipped, the split is at the first '=', and only
 * spaces are trimmed. A repeated key keeps the position of its first appearance with its last
 * value. Other tests cover very long lines, paths that are not readable regular files, and reports
 * of repeated keys and carriage returns with their line numbers. They also cover FromFile adding
 * to pairs set beforehand.
 */
#include "kiv_kv_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kiv_temp_dir.h"

namespace tarn::kiv {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The pairs are read by position from 0 to GetSize()-1, so comparisons check the reader's order as
// well as its content.
Pairs AllPairs(const KVReader& reader)
{
    Pairs pairs;
    for (uint32_t pos = 0; pos < reader.GetSize(); ++pos) {
        std::string key;
        std::string value;
        reader.GetItem(pos, key, value);
        pairs.emplace_back(key, value);
    }
    return pairs;
}

struct FileCase {
    std::string label;
    std::string content;
    Pairs pairs;
};

std::ostream& operator<<(std::ostream& out, const FileCase& c)
{
    return out << c.label;
}

class KVReaderFileTest : public testing::TestWithParam<FileCase> {
protected:
    // Each test instance gets its own temporary directory.
    test::TempDir mDir{"kiv_kv_reader"};
};

TEST_P(KVReaderFileTest, ReadsTheLinesThatHoldAKey)
{
    const FileCase& c = GetParam();
    ASSERT_TRUE(mDir.WriteFile("veyra.conf", c.content)) << mDir.Error();
    KVReader reader;
    EXPECT_TRUE(reader.FromFile(mDir.File("veyra.conf")));
    EXPECT_EQ(AllPairs(reader), c.pairs);
}

// The length is passed explicitly because the literal contains NUL bytes, at which the const char*
// constructor would stop.
const std::string BINARY("veyra.b\0in = \x01\xff\0v\n\xfe\xfd\n", 22);

// Labels are printed through operator<< when a case fails. A key of spaces only is dropped, a '#'
// after the first character belongs to the key or value, and "b=1\na=2\nb=3" keeps b first with
// value 3.
INSTANTIATE_TEST_SUITE_P(
    Format, KVReaderFileTest,
    testing::Values(
        FileCase{"comments, blanks and a repeated key",
                 "# veyra.a = 0\n\n     \nveyra.a = 1 \nveyra.a=2\n",
                 {{"veyra.a", "2"}}},
        FileCase{"equals sign in the value", "veyra.k==x\n", {{"veyra.k", "=x"}}},
        FileCase{"key of spaces only", "   = v\n", {}}, FileCase{"empty value", "veyra.k=\n", {{"veyra.k", ""}}},
        FileCase{"indented comment", "   # veyra.k = 1\n", {}},
        FileCase{"hash inside", "a#b = c # d\n", {{"a#b", "c # d"}}}, FileCase{"no equals sign", "veyra.k 1\n", {}},
        FileCase{"tabs are not trimmed", "\tveyra.k\t=\t1\t\n", {{"\tveyra.k\t", "\t1\t"}}},
        FileCase{"carriage return kept", "veyra.k = 1\r\nveyra.j = 2 \r\n", {{"veyra.k", "1\r"}, {"veyra.j", "2 \r"}}},
        FileCase{"keys are case-sensitive", "veyra.k=1\nVEYRA.K=2\n", {{"veyra.k", "1"}, {"VEYRA.K", "2"}}},
        FileCase{"last line without end", "veyra.a=1\nveyra.b=2", {{"veyra.a", "1"}, {"veyra.b", "2"}}},
        FileCase{"first position kept", "b=1\na=2\nb=3\n", {{"b", "3"}, {"a", "2"}}}, FileCase{"empty file", "", {}},
        FileCase{"binary bytes", BINARY, {{std::string("veyra.b\0in", 10), std::string("\x01\xff\0v", 4)}}}));

TEST(KVReaderTest, ReadsLinesOfMegabytes)
{
    test::TempDir dir("kiv_kv_reader");
    // A 3 MiB value must come back whole, and a 2 MiB line of spaces must be skipped without
    // disturbing the final line that lacks a newline.
    const std::string longValue(3 * 1024 * 1024, 'x');
    ASSERT_TRUE(dir.WriteFile("veyra.conf", "veyra.long = " + longValue + "\n" + std::string(2 * 1024 * 1024, ' ') +
                                                "\nveyra.after = 1"));
    KVReader reader;
    ASSERT_TRUE(reader.FromFile(dir.File("veyra.conf")));
    EXPECT_EQ(AllPairs(reader), (Pairs{{"veyra.long", longValue}, {"veyra.after", "1"}}));
}

TEST(KVReaderTest, RefusesWhatIsNotAReadableRegularFile)
{
    test::TempDir dir("kiv_kv_reader");
    ASSERT_TRUE(dir.WriteFile("veyra.conf", "veyra.a=1\n"));
    // Every path must fail and leave the reader empty, including a path with an embedded NUL,
    // whose part before the NUL names a real file.
    const std::vector<std::string> paths{
        dir.File("missing.conf"),
        dir.Path(),   // a directory
        "/dev/zero",  // would never end
        "",
        std::string(5000, 'a'),
        dir.File("veyra.conf") + std::string(1, '\0') + "x",
    };
    for (const auto& path : paths) {
        KVReader reader;
        EXPECT_FALSE(reader.FromFile(path)) << path.substr(0, 80);
        EXPECT_EQ(reader.GetSize(), 0u);
    }
}

// A FIFO without a writer would block an open for reading: it is refused
// before anything waits.
TEST(KVReaderTest, RefusesAFifoWithoutWaitingForAWriter)
{
    test::TempDir dir("kiv_kv_reader");
    const std::string fifo = dir.File("veyra.conf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    KVReader reader;
    EXPECT_FALSE(reader.FromFile(fifo));
    EXPECT_EQ(reader.GetSize(), 0u);
}

// What a checker reports beside the pairs: repeated keys with their lines
// (the last value kept, as always) and lines ending in a carriage return.
TEST(KVReaderTest, NotesRepeatedKeysAndCarriageReturns)
{
    test::TempDir dir("kiv_kv_reader");
    ASSERT_TRUE(dir.WriteFile("veyra.conf", "veyra.a=1\r\n# c\nveyra.b=2\nveyra.a=3\n\nveyra.a = 4\nveyra.b=5\r\n"));
    KVReader reader;
    ASSERT_TRUE(reader.FromFile(dir.File("veyra.conf")));
    std::string key;
    std::string value;
    reader.GetItem(0, key, value);
    EXPECT_EQ(value, "4");
    const std::vector<KVReader::RepeatedKey> repeated = reader.GetRepeatedKeys();
    ASSERT_EQ(repeated.size(), 2u);
    EXPECT_EQ(repeated[0].key, "veyra.a");
    EXPECT_EQ(repeated[0].lines, (std::vector<uint32_t>{1, 4, 6}));
    EXPECT_EQ(repeated[1].key, "veyra.b");
    EXPECT_EQ(repeated[1].lines, (std::vector<uint32_t>{3, 7}));
    EXPECT_EQ(reader.GetCarriageReturnLines(), (std::vector<uint32_t>{1, 7}));
}

TEST(KVReaderTest, FileAddsToPairsAlreadyHeldAndResolvesLinks)
{
    test::TempDir dir("kiv_kv_reader");
    ASSERT_TRUE(dir.WriteFile("veyra.conf", "veyra.a=file\nveyra.c=3\n"));
    ASSERT_EQ(symlink(dir.File("veyra.conf").c_str(), dir.File("link.conf").c_str()), 0);
    // The SetItem pairs come first; the file then overwrites "veyra.a" in place and appends
    // "veyra.c". The path goes through "..", "." and a symlink and still reaches the file.
    KVReader reader;
    ASSERT_TRUE(reader.SetItem("veyra.b", "set"));
    ASSERT_TRUE(reader.SetItem("veyra.a", "set"));
    const std::string dirName = dir.Path().substr(dir.Path().rfind('/') + 1);
    ASSERT_TRUE(reader.FromFile(dir.Path() + "/../" + dirName + "/./link.conf"));
    EXPECT_EQ(AllPairs(reader), (Pairs{{"veyra.b", "set"}, {"veyra.a", "file"}, {"veyra.c", "3"}}));
}

TEST(KVReaderTest, GetItemBeyondTheEndLeavesTheOutputs)
{
    KVReader reader;
    ASSERT_TRUE(reader.SetItem("k", "v"));
    std::string key = "keep";
    std::string value = "keep";
    // Position 1 is past the only pair, so both outputs keep their earlier contents.
    reader.GetItem(1, key, value);
    EXPECT_EQ(key, "keep");
    EXPECT_EQ(value, "keep");
    reader.GetItem(0, key, value);
    EXPECT_EQ(key, "k");
    EXPECT_EQ(value, "v");
}

}  // namespace
}  // namespace tarn::kiv
