#ifndef KIV_DURABILITY_FIXTURE_H
#define KIV_DURABILITY_FIXTURE_H

// The engine test fixture with what the durability tests add: puts that
// ride out transient refusals, values that differ per version, and a loop
// device that outlives the engine.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "kiv_loop_device.h"

namespace tarn::kiv::test {

class DurabilityTest : public EngineTest {
protected:
    // How long a put may keep answering the transient no-space code before
    // the test takes it as a final answer: the engine answers it only while
    // eviction or compaction can still make room.
    static constexpr auto kTransientLimit = std::chrono::seconds(5);

    // The engine stops before the device goes away.
    void TearDown() override
    {
        EngineTest::TearDown();
        mDevice.reset();
    }

    // Makes mDevice, or skips the test where loop devices cannot be made.
    void MakeDevice(const LoopDeviceOptions& options)
    {
        std::string reason;
        if (!LoopDevice::CanCreate(reason)) {
            GTEST_SKIP() << reason;
        }
        mDevice = LoopDevice::Create(options, reason);
        ASSERT_TRUE(mDevice) << reason;
    }

    // Puts value, retrying the transient codes for up to kTransientLimit;
    // the last result.
    static int PutRidingOutRetries(const std::string& key, const std::string& value, ObjLocation location = Pt(1))
    {
        const auto deadline = std::chrono::steady_clock::now() + kTransientLimit;
        int result = Put(key, value, location);
        while ((result == KIV_ERR_NO_SPACE_RETRY || result == KIV_ERR_BUSY) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            result = Put(key, value, location);
        }
        return result;
    }

    // Keys first, first + 1, ... of `size` bytes, put until one is refused
    // (or `count` were stored).
    struct PutRun {
        std::vector<int> stored;  // key numbers acknowledged
        int refusal = KIV_OK;     // KIV_OK when all were stored
    };
    static PutRun PutUntilRefused(int first, int count, size_t size)
    {
        PutRun run;
        for (int i = first; i < first + count; ++i) {
            const int result = PutRidingOutRetries(Key(i), Value(Key(i), size));
            if (result != KIV_OK) {
                run.refusal = result;
                break;
            }
            run.stored.push_back(i);
        }
        return run;
    }

    // How many of the keys read back whole, as PutUntilRefused wrote them.
    static size_t ReadBack(const std::vector<int>& stored, size_t size)
    {
        size_t intact = 0;
        for (int i : stored) {
            int result = KIV_OK;
            intact += Holds(Get(Key(i), result), Key(i), size) ? 1 : 0;
        }
        return intact;
    }

    // Contents of version `version` of key, `size` bytes.
    static std::string Versioned(const std::string& key, int version, size_t size)
    {
        return Value(key + "#" + std::to_string(version), size);
    }

    std::unique_ptr<LoopDevice> mDevice;
};

}  // namespace tarn::kiv::test

#endif
