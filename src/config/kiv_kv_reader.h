#ifndef KIV_KV_READER_H
#define KIV_KV_READER_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarn::kiv {

struct KvPair {
    std::string key;
    std::string value;
};

// An ordered list of key/value pairs: each key once, in the order of its first
// appearance, a later value replacing the earlier one. Every operation is
// atomic on its own under mLock.
class KVReader {
public:
    KVReader() = default;
    ~KVReader();
    KVReader(const KVReader&) = delete;
    KVReader& operator=(const KVReader&) = delete;

    // Adds the "key = value" lines of a configuration file to the list:
    // spaces (code 32 only) are trimmed from lines, keys and values; empty
    // lines, lines starting with "#", lines without "=" and lines with an
    // empty key are ignored; the key ends at the first "=". A carriage return
    // stays part of the line. True when the whole file was read; false when
    // the path is over-long, cannot be resolved or opened, is not a regular
    // file (checked without waiting: a FIFO never blocks), a read fails or
    // memory runs out (pairs read until then stay).
    bool FromFile(const std::string& path);

    // Sets the value of key, appending a new pair for a new key. False only
    // when memory for a new pair ran out.
    bool SetItem(const std::string& key, const std::string& value);

    uint32_t GetSize() const;

    // Copies the pair at pos into key and value; leaves them unchanged when
    // pos is not below GetSize().
    void GetItem(uint32_t pos, std::string& key, std::string& value) const;

    // What FromFile saw beside the pairs, for a checker to report: keys
    // given on more than one line (with those line numbers, 1-based, in the
    // order of the keys' first appearance), and the lines that ended in a
    // carriage return (CRLF line endings), which stays part of the value.
    struct RepeatedKey {
        std::string key;
        std::vector<uint32_t> lines;
    };
    std::vector<RepeatedKey> GetRepeatedKeys() const;
    std::vector<uint32_t> GetCarriageReturnLines() const;

private:
    void NoteKeyLine(const std::string& key, uint32_t lineNumber);
    void NoteCarriageReturn(uint32_t lineNumber);

    std::map<std::string, uint32_t> mIndex;  // key -> position in mItems
    std::vector<std::unique_ptr<KvPair>> mItems;
    std::map<std::string, std::vector<uint32_t>> mKeyLines;  // FromFile only
    std::vector<uint32_t> mCarriageReturnLines;              // FromFile only
    mutable std::mutex mLock;
};

}  // namespace tarn::kiv

#endif
