/*
 * Tests the configuration store singleton. GetInstance gives one instance per subclass and runs
 * LoadDefaultConf once; GetHolder gives a second object without defaults. The typed getters each
 * read only their own map, and Validate runs per tag, returning one text per failing key in key
 * order. StoreConfiguration supplies two checked keys and counts its default loads.
 * RecordingValidator records its Initialize calls and the value it was given, and can flag its own
 * destruction. Every test starts and ends with ResetStore, so each one meets a freshly built
 * store.
 */
#include "kiv_configuration.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv_conf_test_util.h"
#include "kiv_validators.h"

namespace tarn::kiv {
namespace {

using test::ResetStore;
using test::WithStdout;

// A store with a few keys of every type; counts its default loads.
class StoreConfiguration : public Configuration {
public:
    // ResetStore never clears this static count, so tests compare it with a value taken before
    // their own calls rather than with a fixed number.
    static inline int gDefaultLoads = 0;

    void LoadDefaultConf() override
    {
        ++gDefaultLoads;
        // The defaults 5 and "sync" satisfy the range 1 to 10 and the enum, so a fresh store gives
        // an empty Validate(0), as the tests below rely on.
        AddIntConf({"veyra.int", 5}, VIntRange::Create("veyra.int", 1, 10));
        AddStrConf({"veyra.str", "sync"}, VStrEnum::Create("veyra.str", "sync||async"));
    }
};

// A validator that records how often the pass initialised it and what it saw.
class RecordingValidator : public Validator {
public:
    // When destroyed is non-null it must outlive this validator, because the destructor writes
    // true through it to show the store dropped its last reference.
    RecordingValidator(std::string name, bool initializes, bool* destroyed = nullptr)
        : Validator(std::move(name)), mInitializes(initializes), mDestroyed(destroyed)
    {
    }
    ~RecordingValidator() override
    {
        if (mDestroyed != nullptr) {
            *mDestroyed = true;
        }
    }
    // The error text is set before returning, so a false result leaves "init failed for <name>" as
    // the text the pass reports.
    bool Initialize() override
    {
        ++mInitializeCalls;
        mErrMsg = "init failed for <" + mName + ">";
        return mInitializes;
    }
    using Validator::Validate;
    // It always rejects after recording the value, so a test can see both whether the pass reached
    // Validate and with which string.
    bool Validate(const std::string& value) override
    {
        mSeen = value;
        mErrMsg = "rejected <" + mName + ">";
        return false;
    }

    int mInitializeCalls = 0;
    std::string mSeen;

private:
    bool mInitializes;
    bool* mDestroyed;
};

class ConfigurationTest : public testing::Test {
protected:
    void SetUp() override { ResetStore<StoreConfiguration>(); }
    void TearDown() override { ResetStore<StoreConfiguration>(); }

    // Within one test every call returns the same store; after ResetStore the next call builds a
    // new one and loads the defaults again.
    Ref<Configuration> Store() { return Configuration::GetInstance<StoreConfiguration>(); }
};

TEST_F(ConfigurationTest, GetInstanceReturnsOneStoreWithDefaultsLoadedOnce)
{
    const int loadsBefore = StoreConfiguration::gDefaultLoads;
    // SetUp has just reset the store, so this first call creates it and the load count rises by
    // exactly one across both calls.
    Ref<Configuration> first = Store();
    Ref<Configuration> second = Store();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Get(), second.Get());
    EXPECT_EQ(StoreConfiguration::gDefaultLoads, loadsBefore + 1);
    EXPECT_EQ(first->GetInt("veyra.int"), 5);
    EXPECT_EQ(first->mValueTypes.at("veyra.str"), CONF_STR);
}

TEST_F(ConfigurationTest, HolderIsASecondObjectWithoutDefaults)
{
    const int loadsBefore = StoreConfiguration::gDefaultLoads;
    // The holder is a separate singleton that is not filled by LoadDefaultConf, so its type map
    // stays empty and the only counted load comes from the Store() call in the comparison below.
    Ref<StoreConfiguration> holder = Configuration::GetHolder<StoreConfiguration>();
    ASSERT_TRUE(holder);
    EXPECT_EQ(Configuration::GetHolder<StoreConfiguration>().Get(), holder.Get());
    EXPECT_NE(static_cast<Configuration*>(holder.Get()), Store().Get());
    EXPECT_TRUE(holder->mValueTypes.empty());
    EXPECT_EQ(StoreConfiguration::gDefaultLoads, loadsBefore + 1);  // the store's load only
}

TEST_F(ConfigurationTest, GettersReadOnlyTheirOwnMap)
{
    // GetStr on an int key falls back to "dflt", and GetInt on a string key or an absent key
    // returns 0, because each getter looks only in its own typed map.
    Ref<Configuration> store = Store();
    EXPECT_EQ(store->GetStr("veyra.str", "dflt"), "sync");
    EXPECT_EQ(store->GetStr("veyra.int", "dflt"), "dflt");
    EXPECT_EQ(store->GetStr("veyra.absent", "dflt"), "dflt");
    EXPECT_EQ(store->GetInt("veyra.str"), 0);
    EXPECT_EQ(store->GetInt("veyra.absent"), 0);
}

TEST_F(ConfigurationTest, DefaultsPassAndFailuresComeOnePerKeyInKeyOrder)
{
    Ref<Configuration> store = Store();
    EXPECT_TRUE(store->Validate(0).empty());

    // Writing the maps directly skips all checks: 11 is outside 1 to 10, and "SYNC" differs in
    // case from the enum's "sync".
    store->mIntValues["veyra.int"] = 11;
    store->mStrValues["veyra.str"] = "SYNC";
    // Registered after the others, sorted before them.
    store->AddStrConf({"veyra.a_first", ""}, Ref<Validator>(MakeRef<VStrNotNull>("veyra.a_first")));
    // There is one text per failing key, and the new key fails because its registered default is
    // empty.
    const std::vector<std::string> expected{
        "Invalid value for <veyra.a_first>, it should not be empty",
        "Invalid value for <veyra.int>, it should be between 1~10",
        "Invalid value for <veyra.str>, it should be one of sync||async",
    };
    EXPECT_EQ(store->Validate(0), expected);
}

TEST_F(ConfigurationTest, ValidationProblemsBecomeTexts)
{
    Ref<Configuration> store = Store();
    // An unused tag gives a single text instead of an empty list.
    EXPECT_EQ(store->Validate(9), std::vector<std::string>{"No validator found for tag found"});

    // Booleans are never checked; floats and longs go to their overloads.
    store->mBoolValues["veyra.bool"] = true;
    store->mValueTypes["veyra.bool"] = CONF_BOOL;
    // This validator rejects everything, yet the expected list has no entry for "veyra.bool",
    // which shows bool keys are skipped.
    store->AddValidator("veyra.bool", Ref<Validator>(MakeRef<RecordingValidator>("veyra.bool", true)), 1);
    store->mValueTypes["veyra.float"] = CONF_FLOAT;  // type but no value
    store->AddValidator("veyra.float", Ref<Validator>(MakeRef<VStrNotNull>("veyra.float")), 1);
    store->mValueTypes["veyra.long"] = CONF_LONG;
    store->AddValidator("veyra.long", Ref<Validator>(MakeRef<VStrNotNull>("veyra.long")), 1);
    store->AddValidator("veyra.notype", Ref<Validator>(MakeRef<VStrNotNull>("veyra.notype")), 1);
    // The null validator is placed in the map directly, since AddValidator ignores null
    // validators, as a later test shows.
    store->mValidators[1]["veyra.null"] = Ref<Validator>();
    store->mValueTypes["veyra.str2"] = CONF_STR;
    store->AddValidator("veyra.str2", Ref<Validator>(MakeRef<VStrNotNull>("veyra.str2")), 1);
    store->mValueTypes["veyra.int2"] = CONF_INT;
    store->AddValidator("veyra.int2", Ref<Validator>(MakeRef<VStrNotNull>("veyra.int2")), 1);

    // Each broken entry gives its own text and the pass goes on, in key order: float, int2, long,
    // notype, null, str2.
    const std::vector<std::string> expected{
        "Failed to find <veyra.float> in float value map, which should not happen.",
        "Failed to find <veyra.int2> in int value map, which should not happen.",
        "Failed to find <veyra.long> in long value map, which should not happen.",
        "Failed to find <veyra.notype> in type map, which should not happen.",
        "The validator of <veyra.null> is null, skip.",
        "Failed to find <veyra.str2> in string value map, which should not happen.",
    };
    EXPECT_EQ(store->Validate(1), expected);
}

TEST_F(ConfigurationTest, FailedInitializeReportsItsTextAndSkipsTheValueEveryPass)
{
    Ref<Configuration> store = Store();
    Ref<RecordingValidator> validator(MakeRef<RecordingValidator>("veyra.str", false));
    store->AddValidator("veyra.str", validator, 2);
    // Initialize runs again on every pass, so the count reaches 2, and a failed Initialize never
    // reaches Validate, so mSeen stays empty.
    EXPECT_EQ(store->Validate(2), std::vector<std::string>{"init failed for <veyra.str>"});
    EXPECT_EQ(store->Validate(2), std::vector<std::string>{"init failed for <veyra.str>"});
    EXPECT_EQ(validator->mInitializeCalls, 2);
    EXPECT_EQ(validator->mSeen, "");

    Ref<RecordingValidator> checking(MakeRef<RecordingValidator>("veyra.str", true));
    store->AddValidator("veyra.str", checking, 3);
    // Once Initialize succeeds, the pass hands the stored string "sync" to Validate and reports
    // the text Validate set.
    EXPECT_EQ(store->Validate(3), std::vector<std::string>{"rejected <veyra.str>"});
    EXPECT_EQ(checking->mSeen, "sync");
}

TEST_F(ConfigurationTest, AddValidatorIgnoresEmptyKeysAndNullValidatorsAndReplaces)
{
    Ref<Configuration> store = Store();
    // WithStdout captures the printed line; an empty key also leaves no validator map for tag 4.
    auto [ignored, output] = WithStdout([&] {
        store->AddValidator("", Ref<Validator>(MakeRef<VStrNotNull>("x")), 4);
        return 0;
    });
    EXPECT_EQ(output, "Failed to added validator as key is empty\n");
    EXPECT_EQ(store->mValidators.count(4), 0u);

    // A null validator on an unused tag creates no map for that tag either.
    store->AddValidator("veyra.str", Ref<Validator>(), 4);
    EXPECT_EQ(store->mValidators.count(4), 0u);

    bool firstDestroyed = false;
    // A null validator does not replace the existing one; a non-null one does, and that releases
    // the store's reference, so the first validator is destroyed.
    store->AddValidator("veyra.str", Ref<Validator>(MakeRef<RecordingValidator>("veyra.str", true, &firstDestroyed)),
                        4);
    store->AddValidator("veyra.str", Ref<Validator>(), 4);  // null keeps the first
    EXPECT_FALSE(firstDestroyed);
    store->AddValidator("veyra.str", Ref<Validator>(MakeRef<VStrNotNull>("veyra.str")), 4);
    EXPECT_TRUE(firstDestroyed);
    // VStrNotNull accepts "sync", so tag 4 now passes.
    EXPECT_TRUE(store->Validate(4).empty());
}

TEST_F(ConfigurationTest, RegisteringAgainOverwritesValueTypeAndValidator)
{
    Ref<Configuration> store = Store();
    // Registering "veyra.str" again as an int changes its type to int and replaces the enum
    // validator under tag 0, so only the range message for 3 appears.
    store->AddIntConf({"veyra.str", 3}, VIntRange::Create("veyra.str", 1, 2));
    EXPECT_EQ(store->mValueTypes.at("veyra.str"), CONF_INT);
    EXPECT_EQ(store->GetInt("veyra.str"), 3);
    EXPECT_EQ(store->Validate(0), std::vector<std::string>{"Invalid value for <veyra.str>, it should be between 1~2"});
}

TEST_F(ConfigurationTest, StoreLivesWhileReferencedAfterTheSingletonDropsIt)
{
    bool destroyed = false;
    Ref<Configuration> store = Store();
    store->AddValidator("veyra.int", Ref<Validator>(MakeRef<RecordingValidator>("veyra.int", true, &destroyed)), 5);
    // ResetStore drops only the singleton's reference; the local Ref keeps the old store and its
    // validators alive, and the next Store() builds a different object.
    ResetStore<StoreConfiguration>();
    EXPECT_FALSE(destroyed);
    Ref<Configuration> fresh = Store();
    EXPECT_NE(fresh.Get(), store.Get());
    // Releasing the last reference destroys the store, and the store releases the validators it
    // held.
    store = nullptr;
    EXPECT_TRUE(destroyed);  // the store released its validators
}

}  // namespace
}  // namespace tarn::kiv
