#ifndef KIV_ALIGNED_BUFFER_H
#define KIV_ALIGNED_BUFFER_H

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tarn::kiv::disk {

// 4 KiB-aligned bytes for direct I/O. Empty when allocation failed.
class AlignedBuffer {
public:
    AlignedBuffer() = default;
    // Reads that fill the whole buffer skip the zeroing.
    explicit AlignedBuffer(size_t size, bool zero = true)
    {
        void* p = nullptr;
        if (size > 0 && posix_memalign(&p, 4096, size) == 0) {
            if (zero) {
                std::memset(p, 0, size);
            }
            mData = static_cast<unsigned char*>(p);
            mSize = size;
        }
    }
    AlignedBuffer(AlignedBuffer&& other) noexcept : mData(other.mData), mSize(other.mSize)
    {
        other.mData = nullptr;
        other.mSize = 0;
    }
    AlignedBuffer& operator=(AlignedBuffer&& other) noexcept
    {
        if (this != &other) {
            std::free(mData);
            mData = other.mData;
            mSize = other.mSize;
            other.mData = nullptr;
            other.mSize = 0;
        }
        return *this;
    }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    ~AlignedBuffer() { std::free(mData); }

    unsigned char* data() const { return mData; }
    size_t size() const { return mSize; }
    bool empty() const { return mData == nullptr; }

private:
    unsigned char* mData = nullptr;
    size_t mSize = 0;
};

} // namespace tarn::kiv::disk

#endif
