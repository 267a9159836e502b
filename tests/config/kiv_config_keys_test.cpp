// The keys of the service configuration: defaults, types and validators of the
// store, and the initial values of a settings holder that was never loaded.
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv_config.h"

namespace tarn::kiv {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Checks the key table of the KivConfig store and the start state of the separate KivConfig
// holder. The fixture fetches the store through Configuration::GetInstance<KivConfig>. Tests write
// straight into its mValueTypes, mIntValues and mStrValues maps, read back through GetInt, GetStr
// and Validate, and reset it with LoadDefaultConf. Validate returns the list of error texts, so an
// empty list means every value passed. The holder tests use KivConfig::Instance() instead and
// never touch the store, showing that the two objects and their values are independent.
class KivConfigKeysTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets the store from the templated accessor rather than building one; the
        // assertion ends SetUp before any test dereferences a null store.
        mStore = Configuration::GetInstance<KivConfig>();
        ASSERT_TRUE(mStore);
    }
    // Tests change values in place; the defaults come back for the next test.
    void TearDown() override { mStore->LoadDefaultConf(); }

    // Held as the Configuration base, through which the tests reach the store's maps and getters
    // directly.
    Ref<Configuration> mStore;
};

// One expected default. An int32_t alternative demands CONF_INT and is read with GetInt; a string
// demands CONF_STR and is read with GetStr. Flags such as "false" are therefore string keys, not
// integers.
struct KeyDefault {
    std::string key;
    std::variant<int32_t, std::string> value;
};

TEST_F(KivConfigKeysTest, EveryKeyHasItsDefaultAndType)
{
    const std::vector<KeyDefault> table = {
        {"veyra.net.data.protocol", "tcp"},
        {"veyra.net.rpc.data.busy_polling_mode", "false"},
        {"veyra.net.rpc.data.workers_count", 4},
        {"veyra.net.ipc.data.busy_polling_mode", "false"},
        {"veyra.net.ipc.data.workers_count", 4},
        {"veyra.net.data.ip_mask", "127.0.0.1/24"},
        {"veyra.net.data.listen_port", 7201},
        {"veyra.net.data.segment_size", 256},
        {"veyra.net.request.executor.thread.num", 8},
        {"veyra.net.request.executor.queue.size", 1024},
        {"veyra.log.level", "info"},
        {"veyra.segment.size_in_mb", 4},
        {"veyra.mem.size_in_gb", 50},
        {"veyra.sdkmem.size_in_mb", 0},
        {"veyra.disk.path", "xxx:xxx:xxx"},
        {"veyra.bdm.io_engine", "sync"},
        {"veyra.standalone.device_count", 0},
        {"veyra.standalone.device_id_gather_timeout_sec", 180},
        {"veyra.standalone.force_new_disk", "false"},
        {"veyra.wcache.negotiate.delay", 100},
        {"veyra.data.crc.enable", "false"},
        {"veyra.trace.enable", "true"},
        {"veyra.cache.qos.enable", "false"},
        {"veyra.wcache.evict_water_level", 0},
        {"veyra.wcache.disk_evict_water_level", 90},
        {"veyra.rcache.evict_water_level", 90},
        {"veyra.wcache.partition_count", 1},
        {"veyra.wcache.compaction_threshold", 30},
        {"veyra.cache.mem_read_write_ratio", "0:10"},
        {"veyra.cache.disk_read_write_ratio", "0:10"},
        {"veyra.cli_tools.enable", "false"},
        {"veyra.work.scene", "none"},
        {"veyra.work.io.alignsize", 1},
        {"veyra.work.io.timeout", 60},
        {"veyra.work.net.timeout", 20},
        {"veyra.batchget.thread.num", 32},
        {"veyra.bdm.batch_read.window_keys", 128},
        {"veyra.bdm.batch_read.window_bytes_mb", 64},
        {"veyra.bdm.batch_read.pipeline_depth", 4},
        {"veyra.bdm.batch_read.temp_pool_mb", 0},
        {"veyra.bdm.batch_read.standalone.use_scratch_pool", "true"},
        {"veyra.cm.initial.nodes_count", 2},
        {"veyra.cm.copy_num", 2},
        {"veyra.cm.pts_count", 16},
        {"veyra.cm.register_timeout_sec", 30},
        {"veyra.cm.register_perm_timeout_sec", 60},
        {"veyra.cm.zk_host", "127.0.0.1:2181"},
        {"veyra.underfs.file_system_type", "none"},
        {"veyra.underfs.ceph.cfg.path", "/etc/ceph/ceph.conf"},
        {"veyra.underfs.ceph.cluster", "ceph"},
        {"veyra.underfs.ceph.user", "client.admin"},
        {"veyra.underfs.ceph.pool", "0:lumpool1,1:lumpool2"},
        {"veyra.underfs.hdfs.name_node", "default:0"},
        {"veyra.underfs.hdfs.working_path", "/hdfs"},
        {"veyra.net.tls.enable.switch", "false"},
        {"veyra.net.tls.ca.cert.path", "/path/CA/cacert.pem"},
        {"veyra.net.tls.ca.crl.path", ""},
        {"veyra.net.tls.server.cert.path", "/path/server/servercert.pem"},
        {"veyra.net.tls.server.key.path", "/path/server/serverkey.pem"},
        {"veyra.net.tls.server.key.pass.path", ""},
        {"veyra.net.tls.server.decrypter.lib.path", ""},
        {"veyra.net.tls.server.ssl.lib.dir", ""},
        {"veyra.prometheus.enable", "false"},
        {"veyra.prometheus.exposer", "127.0.0.1:7204"},
        {"veyra.prometheus.scrape_interval_sec", 15},
        {"veyra.console.session_idle_timeout_sec", 900},
    };
    // Together with the per-row count check below, equal sizes mean the registered keys and the
    // distinct rows match one to one. A key added to the store without a row, or a row whose key
    // no longer exists, fails here.
    EXPECT_EQ(mStore->mValueTypes.size(), table.size());
    for (const KeyDefault& row : table) {
        SCOPED_TRACE(row.key);
        // Asserted rather than expected, so an unregistered key stops the test before the type
        // lookup and getter run on it.
        ASSERT_EQ(mStore->mValueTypes.count(row.key), 1U);
        if (const auto* number = std::get_if<int32_t>(&row.value)) {
            EXPECT_EQ(mStore->mValueTypes[row.key], CONF_INT);
            EXPECT_EQ(mStore->GetInt(row.key), *number);
        } else {
            EXPECT_EQ(mStore->mValueTypes[row.key], CONF_STR);
            EXPECT_EQ(mStore->GetStr(row.key, "<absent>"), std::get<std::string>(row.value));
        }
    }
}

TEST_F(KivConfigKeysTest, DefaultsPassValidation)
{
    // With every key at its default, Validate must report no error text at all.
    EXPECT_THAT(mStore->Validate(0), IsEmpty());
}

// Each key is checked by the validator of its row; a value just outside the
// permitted set produces that validator's text.
TEST_F(KivConfigKeysTest, ValidatorsRejectValuesOutsideTheirKeysRange)
{
    // One rejected value per row: the key, the value written straight into the store, and the
    // exact message Validate must return.
    struct BadValue {
        std::string key;
        std::variant<int32_t, std::string> value;
        std::string error;
    };
    // Values sit just outside each permitted set. listen_port 7200 and 7801 bracket 7201~7800,
    // copy_num 0 and 3 bracket 1||2, and mem.size_in_gb 3073 is one past 3072. "True" shows the
    // boolean check is case-sensitive, "5:6" sums to 11 rather than 10, and "x:pool" has a pool
    // number that is not a number.
    const std::vector<BadValue> table = {
        {"veyra.net.data.protocol", "udp",
         "Invalid value for <veyra.net.data.protocol>, it should be one of tcp||rdma"},
        {"veyra.log.level", "fatal",
         "Invalid value for <veyra.log.level>, it should be one of error||warn||info||debug||trace"},
        {"veyra.bdm.io_engine", "aio", "Invalid value for <veyra.bdm.io_engine>, it should be one of sync||io_uring"},
        {"veyra.work.scene", "web", "Invalid value for <veyra.work.scene>, it should be one of none||bigdata"},
        {"veyra.underfs.file_system_type", "nfs",
         "Invalid value for <veyra.underfs.file_system_type>, it should be one of ceph||hdfs||none"},
        {"veyra.cm.copy_num", 3, "Invalid value for <veyra.cm.copy_num>, it should be one of 1||2"},
        {"veyra.cm.copy_num", 0, "Invalid value for <veyra.cm.copy_num>, it should be one of 1||2"},
        {"veyra.net.data.listen_port", 7200,
         "Invalid value for <veyra.net.data.listen_port>, it should be between 7201~7800"},
        {"veyra.net.data.listen_port", 7801,
         "Invalid value for <veyra.net.data.listen_port>, it should be between 7201~7800"},
        {"veyra.standalone.device_id_gather_timeout_sec", 0,
         "Invalid value for <veyra.standalone.device_id_gather_timeout_sec>, it should be >= 1"},
        {"veyra.mem.size_in_gb", 3073, "Invalid value for <veyra.mem.size_in_gb>, it should be between 0~3072"},
        {"veyra.trace.enable", "True", "Invalid value for <veyra.trace.enable>, it should be true or false"},
        {"veyra.cache.mem_read_write_ratio", "5:6",
         "Invalid value for <veyra.cache.mem_read_write_ratio>, sum of ratios must equal 10"},
        {"veyra.underfs.ceph.cluster", "", "Invalid value for <veyra.underfs.ceph.cluster>, it should not be empty"},
        {"veyra.underfs.ceph.pool", "x:pool",
         "Invalid value for <veyra.underfs.ceph.pool>, it should like poolNo0:poolName0,poolNo1:poolName1"},
        {"veyra.net.data.ip_mask", "10.0.0.0/33",
         "Invalid value for <veyra.net.data.ip_mask>, it should be between ip mask like 192.168.100.0/24"},
        {"veyra.prometheus.exposer", "",
         "Invalid value for <veyra.prometheus.exposer>, it should be between ip mask like 192.168.100.0:8989"},
        {"veyra.cm.zk_host", ",127.0.0.1:2181",
         "Invalid value for <veyra.cm.zk_host>, it should be ip port list "
         "seperated with ',', for example: 127.0.0.1:2909, 127.0.0.1:9987"},
    };
    for (const BadValue& row : table) {
        SCOPED_TRACE(row.key);
        if (const auto* number = std::get_if<int32_t>(&row.value)) {
            // Writing the map directly skips AddIntConf, so the bad value reaches Validate
            // unchecked.
            mStore->mIntValues[row.key] = *number;
        } else {
            mStore->mStrValues[row.key] = std::get<std::string>(row.value);
        }
        // ElementsAre with one element requires exactly one error. This proves that only the
        // changed key fails and that every other key still holds a passing default.
        EXPECT_THAT(mStore->Validate(0), ElementsAre(row.error));
        // Restores every default before the next row; otherwise a bad listen_port left over from
        // one row would add a second message to the next row's list.
        mStore->LoadDefaultConf();
    }
}

TEST_F(KivConfigKeysTest, CopyNumAcceptsOneAndTwo)
{
    // Both accepted copy counts must leave Validate empty; the streamed value names the failing
    // count, and TearDown puts the default 2 back.
    for (int32_t copies : {1, 2}) {
        mStore->mIntValues["veyra.cm.copy_num"] = copies;
        EXPECT_THAT(mStore->Validate(0), IsEmpty()) << copies;
    }
}

TEST_F(KivConfigKeysTest, KeysWithoutValidatorAcceptAnything)
{
    // -7 shows segment_size has no range check. The strings below carry control bytes and
    // separators yet still pass, because these keys have no validator.
    mStore->mIntValues["veyra.net.data.segment_size"] = -7;
    for (const char* key :
         {"veyra.disk.path", "veyra.underfs.ceph.cfg.path", "veyra.underfs.hdfs.name_node",
          "veyra.underfs.hdfs.working_path", "veyra.net.tls.ca.cert.path", "veyra.net.tls.ca.crl.path",
          "veyra.net.tls.server.cert.path", "veyra.net.tls.server.key.path", "veyra.net.tls.server.key.pass.path",
          "veyra.net.tls.server.decrypter.lib.path", "veyra.net.tls.server.ssl.lib.dir"}) {
        mStore->mStrValues[key] = "\x01 not : a / path \xff";
    }
    EXPECT_THAT(mStore->Validate(0), IsEmpty());
}

TEST_F(KivConfigKeysTest, LoadingDefaultsAgainRestoresEveryValue)
{
    mStore->mIntValues["veyra.cm.pts_count"] = 99;
    mStore->mStrValues["veyra.log.level"] = "error";
    // LoadDefaultConf overwrites in-place edits rather than skipping keys that already hold
    // values: 99 returns to 16 and "error" to "info".
    mStore->LoadDefaultConf();
    EXPECT_EQ(mStore->GetInt("veyra.cm.pts_count"), 16);
    EXPECT_EQ(mStore->GetStr("veyra.log.level", ""), "info");
}

TEST(KivConfigHolderTest, NeverLoadedHolderReportsInitialValues)
{
    // The holder comes from the Instance() singleton, not from the store accessor; the next check
    // proves that a second call yields the same object.
    const Ref<KivConfig> holder = KivConfig::Instance();
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder.Get(), KivConfig::Instance().Get());
    EXPECT_FALSE(holder->IsInitialized());
    // The holder is not a store: no key was registered on it.
    EXPECT_TRUE(holder->mValueTypes.empty());

    // The holder's initial fields are independent of the store's key defaults: listenPort 7300
    // differs from 7201, segmentSize 64 from 256, and tlsEnable true from "false".
    const KivNetConfig& net = holder->mNetConfig;
    EXPECT_EQ(net.ip, "127.0.0.1");
    EXPECT_EQ(net.listenPort, 7300);
    EXPECT_EQ(net.protocol, 1);
    EXPECT_EQ(net.segmentSize, 64U);
    EXPECT_TRUE(net.tlsEnable);
    EXPECT_EQ(net.serverCertPath, "/path/server/servercert.pem");

    const KivDaemonConfig& daemon = holder->mDaemonConfig;
    EXPECT_EQ(daemon.memReadWriteRatio, "5:5");
    EXPECT_EQ(daemon.diskReadWriteRatio, "5:5");
    // 53687091200 is 50 × 1024³ bytes, matching the 50 GB default of veyra.mem.size_in_gb; 4194304
    // below is 4 × 1024² bytes, matching veyra.segment.size_in_mb 4.
    EXPECT_EQ(daemon.memCap, 53687091200ULL);
    EXPECT_EQ(daemon.segmentSize, 4194304);
    // The write-cache levels are read through accessors: memory starts at 0 and disk at 100, while
    // the store's disk key defaults to 90.
    EXPECT_EQ(holder->WcacheMemEvictLevel(), 0U);
    EXPECT_EQ(holder->WcacheDiskEvictLevel(), 100U);
    EXPECT_EQ(daemon.rcacheMemEvictLevel, 90U);
    EXPECT_TRUE(daemon.qosEnable);
    EXPECT_TRUE(daemon.diskEnable);
    EXPECT_TRUE(daemon.diskPaths.empty());
    EXPECT_EQ(daemon.prometheusExposer, "127.0.0.1:7204");

    // ptsCount starts at 2, unlike the store's pts_count default of 16.
    EXPECT_EQ(holder->mCmConfig.ptsCount, 2);
    EXPECT_EQ(holder->mCmConfig.maxNodesCount, 2);
    EXPECT_EQ(holder->mCmConfig.zkHost, "127.0.0.1:2181");
    EXPECT_EQ(holder->mClientConfig.clientMemSize, 0U);
    EXPECT_TRUE(holder->mUnderFsConfig.fileSystemType.empty());
    EXPECT_TRUE(holder->mUnderFsConfig.cephPools.empty());
}

TEST(KivConfigHolderTest, HolderIsNotTheStore)
{
    // Both pointers are compared as Configuration*, so the check holds only if the singleton
    // holder and the store returned by GetInstance<KivConfig> are different objects.
    EXPECT_NE(static_cast<Configuration*>(KivConfig::Instance().Get()), Configuration::GetInstance<KivConfig>().Get());
}

}  // namespace
}  // namespace tarn::kiv
