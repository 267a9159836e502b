#ifndef KIV_ALIGNED_BUFFER_H
#define KIV_ALIGNED_BUFFER_H

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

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

// Keeps a few released buffers for reuse: large bounce buffers would
// otherwise be mapped and faulted in again on every batch.
class AlignedBufferPool {
public:
    // Keeps at most `keep` buffers of at most maxBytes each.
    AlignedBufferPool(size_t keep, size_t maxBytes) : mKeep(keep), mMaxBytes(maxBytes) {}

    // A buffer of at least size bytes (not zeroed); empty when allocation failed.
    AlignedBuffer Take(size_t size)
    {
        {
            std::lock_guard<std::mutex> guard(mLock);
            for (size_t i = 0; i < mIdle.size(); ++i) {
                if (mIdle[i].size() >= size) {
                    AlignedBuffer found = std::move(mIdle[i]);
                    mIdle.erase(mIdle.begin() + static_cast<long>(i));
                    return found;
                }
            }
        }
        return AlignedBuffer(size, false);
    }

    void Give(AlignedBuffer buffer)
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (buffer.empty() || buffer.size() > mMaxBytes) {
            return;
        }
        if (mIdle.size() >= mKeep) {
            mIdle.erase(mIdle.begin());  // the oldest goes
        }
        mIdle.push_back(std::move(buffer));
    }

private:
    const size_t mKeep;
    const size_t mMaxBytes;
    std::mutex mLock;
    std::vector<AlignedBuffer> mIdle;
};

}  // namespace tarn::kiv::disk

#endif
