#ifndef KIV_BYTE_CODEC_H
#define KIV_BYTE_CODEC_H

// Flat little-endian records of fixed-size values and byte strings, for the
// index checkpoint. The reader checks every length against what is left, so
// a truncated or damaged image fails instead of reading past its end.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarn::kiv::disk {

class ByteWriter {
public:
    explicit ByteWriter(std::string& out) : mOut(out) {}

    template <typename T>
    void Put(const T& value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        mOut.append(reinterpret_cast<const char*>(&value), sizeof(value));
    }
    void PutBytes(std::string_view bytes)
    {
        Put<uint64_t>(bytes.size());
        mOut.append(bytes);
    }

private:
    std::string& mOut;
};

class ByteReader {
public:
    explicit ByteReader(std::string_view in) : mIn(in) {}

    template <typename T>
    bool Get(T& value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        if (mIn.size() < sizeof(value)) {
            return false;
        }
        std::memcpy(&value, mIn.data(), sizeof(value));
        mIn.remove_prefix(sizeof(value));
        return true;
    }
    bool GetBytes(std::string_view& bytes)
    {
        uint64_t size = 0;
        if (!Get(size) || mIn.size() < size) {
            return false;
        }
        bytes = mIn.substr(0, size);
        mIn.remove_prefix(size);
        return true;
    }
    bool Done() const { return mIn.empty(); }
    size_t Left() const { return mIn.size(); }

private:
    std::string_view mIn;
};

}  // namespace tarn::kiv::disk

#endif
