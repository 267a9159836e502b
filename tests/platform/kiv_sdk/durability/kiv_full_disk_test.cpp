// Full and failing disks: what the engine acknowledged survives a clean
// restart, and a put it cannot keep is refused with the no-space or the I/O
// code, never with the transient no-space code.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "durability_fixture.h"

namespace tarn::kiv::test {
namespace {

constexpr size_t kMiB = 1 << 20;
constexpr const char* kFiller = "filler";

bool IsFinalRefusal(int result)
{
    return result == KIV_ERR_NO_SPACE || result == KIV_ERR_IO;
}

class FullDiskTest : public DurabilityTest {
protected:
    // Starts the engine, puts 1 MiB objects until one is refused (100 would
    // not fit), restarts cleanly and reads back every acknowledged one.
    void FillRestartAndReadBack(const EngineSetup& setup, const char* what)
    {
        ASSERT_NO_FATAL_FAILURE(Start(setup));
        const PutRun run = PutUntilRefused(0, 100, kMiB);
        ASSERT_NO_FATAL_FAILURE(Restart());
        const size_t intact = ReadBack(run.stored, kMiB);
        std::printf("1 MiB puts %s: %zu acknowledged, refusal %d, %zu intact after a clean restart\n", what,
                    run.stored.size(), run.refusal, intact);
        EXPECT_PRED1(IsFinalRefusal, run.refusal);
        EXPECT_EQ(intact, run.stored.size());
    }

    // Makes mDevice, 64 MiB whose writes fail once writableBytes were
    // written, the only disk of setup; false when the test cannot go on.
    bool MakeOnlyDisk(uint64_t writableBytes, EngineSetup& setup)
    {
        LoopDeviceOptions options;
        options.sizeBytes = 64ull << 20;
        options.writableBytes = writableBytes;
        MakeDevice(options);
        setup.devFiles = 0;
        setup.rawDisks = {mDevice ? mDevice->Path() : std::string()};
        return mDevice != nullptr;
    }
};

TEST_F(FullDiskTest, PutsBeyondASmallDiskAreRefusedAndTheAcknowledgedOnesSurviveARestart)
{
    EngineSetup setup;
    setup.memCap = 1ull << 30;  // memory could hold all of them; the disk cannot
    setup.devFileBytes = 64ull << 20;
    setup.segmentSize = 4 << 20;
    FillRestartAndReadBack(setup, "on a 64 MiB disk with 1 GiB of memory");
}

TEST_F(FullDiskTest, DeviceWhoseBackingStoreFillsUpRefusesPutsAndKeepsTheAcknowledgedOnes)
{
    EngineSetup setup;
    if (!MakeOnlyDisk(24ull << 20, setup)) {
        return;
    }
    setup.memCap = 64ull << 20;
    setup.segmentSize = 4 << 20;
    FillRestartAndReadBack(setup, "on a device that fills after 24 MiB");
}

// Fills the file system of dir until it has no room left.
void FillFileSystemOf(const std::string& dir)
{
    const int fd = open((dir + "/" + kFiller).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(kMiB, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
}

TEST_F(FullDiskTest, DeviceThatLosesItsDataFailsLoudlyAndKeepsWhatItAcknowledgesAfterwards)
{
    EngineSetup setup;
    if (!MakeOnlyDisk(32ull << 20, setup)) {
        return;
    }
    setup.memCap = 8ull << 20;
    setup.memEvictLevel = 0;  // objects go to disk at once
    Start(setup);
    constexpr size_t kSize = 256 << 10;
    const PutRun before = PutUntilRefused(0, 40, kSize);
    ASSERT_EQ(before.stored.size(), 40u) << "refusal " << before.refusal;
    ASSERT_TRUE(Eventually([&] {
        for (int i : before.stored) {
            if (DiskPathOf(Key(i)).empty()) {
                return false;
            }
        }
        return true;
    })) << "the objects never reached the disk";
    // The device loses everything past its first 2 MiB and cannot take new
    // blocks any more: reads and writes there fail.
    ASSERT_EQ(truncate(mDevice->BackingFile().c_str(), 2 * kMiB), 0);
    const std::string backingDir = mDevice->BackingFile().substr(0, mDevice->BackingFile().rfind('/'));
    FillFileSystemOf(backingDir);

    // Objects written before read back whole or fail with a code, never as
    // other bytes.
    auto checkEarlier = [&](const char* when, bool absentAllowed) {
        for (int i : before.stored) {
            int result = KIV_OK;
            const std::string got = Get(Key(i), result);
            if (result == KIV_OK) {
                EXPECT_TRUE(Holds(got, Key(i), kSize)) << when << ": " << Key(i) << " reads other bytes";
            } else {
                EXPECT_TRUE(result == KIV_ERR_CORRUPT || result == KIV_ERR_IO ||
                            (absentAllowed && result == KIV_ERR_NOT_FOUND))
                    << when << ": " << Key(i) << " result " << result;
            }
        }
    };
    checkEarlier("after the loss", false);
    const PutRun after = PutUntilRefused(1000, 200, kSize);
    // The device comes back whole but for what it lost (zeros now) and the
    // engine starts anew on it.
    ASSERT_EQ(unlink((backingDir + "/" + kFiller).c_str()), 0);
    ASSERT_EQ(truncate(mDevice->BackingFile().c_str(), static_cast<off_t>(mDevice->SizeBytes())), 0);
    ASSERT_NO_FATAL_FAILURE(Restart());
    checkEarlier("after the restart", true);
    const size_t intact = ReadBack(after.stored, kSize);
    std::printf("256 KiB puts after the device lost its data: %zu acknowledged, refusal %d, %zu intact after a clean "
                "restart\n",
                after.stored.size(), after.refusal, intact);
    EXPECT_PRED1(IsFinalRefusal, after.refusal);
    EXPECT_EQ(intact, after.stored.size());
}

}  // namespace
}  // namespace tarn::kiv::test
