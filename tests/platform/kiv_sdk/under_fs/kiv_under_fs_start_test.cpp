// Naming of objects in the cluster, and the start of an engine in front of
// a cluster: connected, or refused with one line that names what failed.
#include <fstream>
#include <mutex>
#include <set>

#include "ceph_fixture.h"

namespace tarn::kiv::test {
namespace {

using engine::ParseUnderFsObjectName;
using engine::UnderFsObjectName;

// Each key must parse back to its partition and key, produce a name without NUL bytes, and get a
// name no other key shares.
TEST(UnderFsNamingTest, EveryKeyMapsToOneNameAndBack)
{
    std::string everyByte;
    // Every byte value except 0; the cases below cut it to at most 255 bytes, and substr(200)
    // leaves the last 55.
    for (int c = 1; c < 256; ++c) {
        everyByte += static_cast<char>(c);
    }
    const struct {
        uint16_t partition;
        std::string key;
    } cases[] = {
        {0, "plain-key_1.txt"},
        {65535, "a/b/c"},
        {7, "100%"},
        {7, "%41"},  // looks encoded: must come back as typed
        {3, everyByte.substr(0, 255)},
        {3, everyByte.substr(200)},
        {1, std::string(255, '\xff')},
    };
    std::set<std::string> names;
    for (const auto& c : cases) {
        // Partition 12 with key "a b" gives "00012/a%20b": a five-digit zero-padded partition, a
        // slash, then the percent-encoded key.
        const std::string name = UnderFsObjectName(c.partition, c.key);
        const auto parsed = ParseUnderFsObjectName(name);
        ASSERT_TRUE(parsed.has_value()) << name;
        EXPECT_EQ(parsed->partition, c.partition) << name;
        EXPECT_TRUE(parsed->key == c.key) << name;
        EXPECT_EQ(name.find('\0'), std::string::npos);
        names.insert(name);
    }
    // The set keeps one entry per distinct name, so a count equal to the number of cases means no
    // two keys share a name.
    EXPECT_EQ(names.size(), std::size(cases));
    EXPECT_EQ(UnderFsObjectName(12, "a b"), "00012/a%20b");
}

TEST(UnderFsNamingTest, NamesNoKeyMapsToAreNotOurs)
{
    // Refused are an empty key, a partition of the wrong width, above 65535 or with a non-digit, a
    // broken escape, an escape for NUL, an unescaped space, and %41, an escape the encoder never
    // writes, since "%41" typed as a key is encoded differently.
    for (const char* name : {"", "kiv.caches", "00001/", "0001/a", "99999/a", "00001/%4", "00001/%zz", "00001/%41",
                             "00001/%00", "00001/a b", "0000a/key"}) {
        EXPECT_FALSE(ParseUnderFsObjectName(name).has_value()) << name;
    }
}

class UnderFsStartTest : public CephEngineTest {
protected:
    // Starts with the current holder; the error records it logged.
    int StartEngine(std::vector<std::string>& errors)
    {
        // Each attempt is configured afresh with the default setup and disk 0; clearing the log
        // means only this attempt's error lines are counted.
        EXPECT_EQ(ConfigureEngine(EngineSetup(), {DiskFile(0)}), KIV_OK);
        LogCapture::Clear();
        const int result = KivInitialize(KivInitMode::EMBEDDED, KivHostOptions{mDir.Path(), ""});
        // Collects the records logged at error level or above.
        errors = LogCapture::AtLeast(KIV_LOG_ERROR);
        return result;
    }

    LogCapture mLog;
};

TEST_F(UnderFsStartTest, ConnectsAndOpensEveryPool)
{
    std::vector<std::string> errors;
    ASSERT_EQ(StartEngine(errors), KIV_OK);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(KivIsRunning());
}

TEST_F(UnderFsStartTest, RefusedStartsSayWhatFailed)
{
    const std::string unreachable = mDir.File("unreachable.conf");
    {
        // A monitor address where nothing listens.
        std::ofstream conf(unreachable);
        conf << "[global]\nmon host = 127.0.0.1:9\nauth client required = none\n";
    }
    // The test cluster's configuration with a keyring whose key for
    // client.admin the cluster never issued.
    const std::string wrongKey = mDir.File("wrong-key.conf");
    const std::string wrongKeyring = mDir.File("wrong.keyring");
    {
        std::ofstream keyring(wrongKeyring);
        keyring << "[client.admin]\n\tkey = AQBzBiNrHYgUKhAAjnmqsLHivgMk8FRppJOd3w==\n";
        std::ifstream original(TestCephConf());
        std::ofstream conf(wrongKey);
        // A copy of the test cluster's configuration with the other keyring appended, so the
        // monitors can be reached but the login is refused.
        conf << original.rdbuf() << "\n[client]\nkeyring = " << wrongKeyring << "\n";
    }
    const std::string admin = "client.admin";
    const struct {
        const char* what;
        std::string type;
        std::string conf;
        std::string user;
        std::map<uint64_t, std::string> pools;
        int result;
        std::string logged;
    } cases[] = {
        {"missing pool",
         "ceph",
         TestCephConf(),
         admin,
         {{0, "lumpool1"}, {5, "no-such-pool"}},
         KIV_ERR_INVALID_ARG,
         "Cannot open Ceph pool no-such-pool (id 5)"},
        {"unreachable cluster", "ceph", unreachable, admin, {{0, "lumpool1"}}, KIV_ERR_IO, "Cannot connect to Ceph"},
        {"missing configuration",
         "ceph",
         mDir.File("absent.conf"),
         admin,
         {{0, "lumpool1"}},
         KIV_ERR_INVALID_ARG,
         "Cannot read the Ceph configuration"},
        {"no client library",
         "hdfs",
         TestCephConf(),
         admin,
         {{0, "lumpool1"}},
         KIV_ERR_INVALID_ARG,
         "type hdfs is not supported"},
        {"unknown user",
         "ceph",
         TestCephConf(),
         "client.nobody",
         {{0, "lumpool1"}},
         KIV_ERR_INVALID_ARG,
         "Cannot log in to Ceph cluster ceph as client.nobody with " + TestCephConf() + " (keyring "},
        {"wrong key",
         "ceph",
         wrongKey,
         admin,
         {{0, "lumpool1"}},
         KIV_ERR_INVALID_ARG,
         "Cannot log in to Ceph cluster ceph as client.admin with " + wrongKey + " (keyring " + wrongKeyring +
             "): Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // UseCeph sets the configuration file and the pools; the type and user are then overridden
        // in the configuration singleton, so each case changes exactly one thing.
        UseCeph(c.conf, c.pools, 2);
        KivConfig::Instance()->mUnderFsConfig.fileSystemType = c.type;
        KivConfig::Instance()->mUnderFsConfig.cephUser = c.user;
        std::vector<std::string> errors;
        EXPECT_EQ(StartEngine(errors), c.result);
        EXPECT_FALSE(KivIsRunning());
        // Each refused start logs exactly one error line.
        ASSERT_EQ(errors.size(), 1u);
        // A substring match, because the lines carry more than the expected text, such as the
        // keyring path after "(keyring " for the unknown user.
        EXPECT_NE(errors[0].find(c.logged), std::string::npos) << errors[0];
    }
}

}  // namespace
}  // namespace tarn::kiv::test
