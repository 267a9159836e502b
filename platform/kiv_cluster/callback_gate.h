#ifndef KIV_CALLBACK_GATE_H
#define KIV_CALLBACK_GATE_H

#include <mutex>

namespace tarn::kiv::cluster {

// Lets an object stop the callbacks it handed to a ZkSession before it goes:
// callbacks hold the gate by a shared_ptr and run their work through Run;
// the owner's destructor calls Close, which waits for a Run under way, after
// which no Run does anything. Never Close from inside Run.
class CallbackGate {
public:
    template <typename Work>
    void Run(Work&& work)
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mOpen) {
            work();
        }
    }

    void Close()
    {
        std::lock_guard<std::mutex> lock(mLock);
        mOpen = false;
    }

private:
    std::mutex mLock;
    bool mOpen = true;
};

}  // namespace tarn::kiv::cluster

#endif
