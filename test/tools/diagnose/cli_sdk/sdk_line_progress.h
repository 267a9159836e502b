#ifndef SDK_LINE_PROGRESS_H
#define SDK_LINE_PROGRESS_H

#include <atomic>
#include <cstdint>

#include "sdk_diagnose.h"

namespace tarn::kiv::diagnose {

// Counts the finished units of a long command, from any number of threads,
// and reports to the host about every percent.
class LineProgress {
public:
    explicit LineProgress(uint64_t total) : mTotal(total), mStep(total / 100 > 0 ? total / 100 : 1) {}

    void Add(uint64_t units = 1)
    {
        const uint64_t done = mDone.fetch_add(units) + units;
        if (done / mStep != (done - units) / mStep || done == mTotal) {
            KivSdkCommand::ReportProgress(done, mTotal);
        }
    }

private:
    std::atomic<uint64_t> mDone{0};
    const uint64_t mTotal;
    const uint64_t mStep;
};

}  // namespace tarn::kiv::diagnose

#endif
