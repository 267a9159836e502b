// The configuration singletons are one per process even when two shared
// libraries that each carry the configuration component are loaded with
// RTLD_LOCAL, so that the SDK, the service code and the plug-in share them.
#include <dlfcn.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

namespace {

class ProbeLibrary {
public:
    explicit ProbeLibrary(const char* path) : mHandle(dlopen(path, RTLD_NOW | RTLD_LOCAL))
    {
        if (mHandle == nullptr) {
            mError = dlerror();
        }
    }
    ~ProbeLibrary() { Unload(); }

    void Unload()
    {
        if (mHandle != nullptr) {
            dlclose(mHandle);
            mHandle = nullptr;
        }
    }
    ProbeLibrary(const ProbeLibrary&) = delete;
    ProbeLibrary& operator=(const ProbeLibrary&) = delete;

    bool Loaded() const { return mHandle != nullptr; }
    const std::string& Error() const { return mError; }

    template <typename Fn>
    Fn* Function(const char* name) const
    {
        return reinterpret_cast<Fn*>(dlsym(mHandle, name));
    }

    void* Call(const char* name) const
    {
        auto* function = Function<void*()>(name);
        return function == nullptr ? nullptr : function();
    }

private:
    void* mHandle;
    std::string mError;
};

// Exported functions of the probe libraries that return the address of one
// process-wide object; both libraries must return the same non-null address.
const char* const SINGLETON_PROBES[] = {
    "KivProbeConfiguration", "KivProbeConfigurationLock", "KivProbeHolder",
    "KivProbeServiceStore",  "KivProbeServiceSettings",
};

class ConfigurationUniquenessTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mFirst.Loaded()) << mFirst.Error();
        ASSERT_TRUE(mSecond.Loaded()) << mSecond.Error();
        for (const ProbeLibrary* library : {&mFirst, &mSecond}) {
            auto* setCounter = library->Function<void(std::atomic<int>*)>("KivProbeSetLoadCounter");
            ASSERT_NE(setCounter, nullptr);
            setCounter(&mDefaultLoads);
        }
        // Each test starts without the objects, as a fresh process would.
        auto* release = mFirst.Function<void()>("KivProbeRelease");
        ASSERT_NE(release, nullptr);
        release();
    }

    ProbeLibrary mFirst{KIV_PROBE_LIBRARY_A};
    ProbeLibrary mSecond{KIV_PROBE_LIBRARY_B};
    std::atomic<int> mDefaultLoads{0};
};

TEST_F(ConfigurationUniquenessTest, TwoLocallyLoadedLibrariesShareEverySingleton)
{
    for (const char* probe : SINGLETON_PROBES) {
        SCOPED_TRACE(probe);
        // Each library has its own copy of the function: only process-wide
        // state can make them agree.
        ASSERT_NE(mFirst.Function<void*()>(probe), nullptr);
        ASSERT_NE(mFirst.Function<void*()>(probe), mSecond.Function<void*()>(probe));
        void* fromFirst = mFirst.Call(probe);
        ASSERT_NE(fromFirst, nullptr);
        EXPECT_EQ(mSecond.Call(probe), fromFirst);
        EXPECT_EQ(mFirst.Call(probe), fromFirst);
    }
}

TEST_F(ConfigurationUniquenessTest, DefaultsAreLoadedOnceWhicheverLibraryAsks)
{
    void* created = mSecond.Call("KivProbeConfiguration");
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(mFirst.Call("KivProbeConfiguration"), created);
    EXPECT_EQ(mSecond.Call("KivProbeConfiguration"), created);
    EXPECT_EQ(mDefaultLoads.load(), 1);
}

TEST_F(ConfigurationUniquenessTest, ObjectsOutliveUnloadOfTheLibraryThatCreatedThem)
{
    void* store = mSecond.Call("KivProbeConfiguration");
    void* holder = mSecond.Call("KivProbeHolder");
    ASSERT_NE(store, nullptr);
    ASSERT_NE(holder, nullptr);
    EXPECT_NE(holder, store);
    EXPECT_EQ(mDefaultLoads.load(), 1);  // the holder gets no defaults
    mSecond.Unload();
    EXPECT_EQ(mFirst.Call("KivProbeConfiguration"), store);
    EXPECT_EQ(mFirst.Call("KivProbeHolder"), holder);
    // The destruction runs the virtual destructor of the creating library.
    mFirst.Function<void()>("KivProbeRelease")();
}

}  // namespace
