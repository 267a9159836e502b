#ifndef KIV_CEPH_FIXTURE_H
#define KIV_CEPH_FIXTURE_H

// The engine in front of the test cluster that the test command starts
// (KIV_TEST_CEPH_CONF names its configuration file), and an independent
// librados handle to check what reached the cluster.

#include <dirent.h>
#include <rados/librados.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client_log_capture.h"
#include "engine_fixture.h"
#include "under_fs.h"

namespace tarn::kiv::test {

// The configuration file of the test cluster, or empty.
inline std::string TestCephConf()
{
    const char* conf = std::getenv("KIV_TEST_CEPH_CONF");
    return conf != nullptr ? std::string(conf) : std::string();
}

#define KIV_REQUIRE_CEPH()                                                                                             \
    do {                                                                                                               \
        if (TestCephConf().empty()) {                                                                                  \
            GTEST_SKIP() << "KIV_TEST_CEPH_CONF is not set: no test cluster (scripts/test.sh starts one)";             \
        }                                                                                                              \
    } while (0)

// Reads and lists one cache's namespace in the default pool, apart from the engine.
class RadosProbe {
public:
    explicit RadosProbe(uint32_t tenant, const std::string& pool = "lumpool1")
        : mNamespace(engine::UnderFsNamespace(tenant))
    {
        ok = rados_create2(&mCluster, "ceph", "client.admin", 0) == 0 &&
             rados_conf_read_file(mCluster, TestCephConf().c_str()) == 0;
        // A test that stopped the OSD must fail, not hang.
        for (const char* option : {"client_mount_timeout", "rados_osd_op_timeout", "rados_mon_op_timeout"}) {
            ok = ok && rados_conf_set(mCluster, option, "60") == 0;
        }
        ok = ok && rados_connect(mCluster) == 0 && rados_ioctx_create(mCluster, pool.c_str(), &mIo) == 0;
        if (ok) {
            rados_ioctx_set_namespace(mIo, mNamespace.c_str());
        }
    }
    ~RadosProbe()
    {
        if (mIo != nullptr) {
            rados_ioctx_destroy(mIo);
        }
        if (mCluster != nullptr) {
            rados_shutdown(mCluster);
        }
    }
    RadosProbe(const RadosProbe&) = delete;
    RadosProbe& operator=(const RadosProbe&) = delete;

    // The object's bytes; result is the negative errno on failure (ENOENT
    // also for the tombstone of a removal).
    std::string Read(uint16_t partition, const std::string& key, int& result)
    {
        const std::string name = engine::UnderFsObjectName(partition, key);
        if (Tombstone(name)) {
            result = -ENOENT;
            return std::string();
        }
        uint64_t size = 0;
        time_t mtime = 0;
        result = rados_stat(mIo, name.c_str(), &size, &mtime);
        std::string data(size, '\0');
        if (result == 0 && size != 0) {
            const int got = rados_read(mIo, name.c_str(), data.data(), size, 0);
            result = got == static_cast<int>(size) ? 0 : (got < 0 ? got : -EIO);
        }
        return result == 0 ? data : std::string();
    }
    bool Tombstone(const std::string& name)
    {
        char state[16] = {};
        const int length = rados_getxattr(mIo, name.c_str(), "kiv.state", state, sizeof(state));
        return length > 0 && std::string(state, length) == "removed";
    }
    bool Exists(uint16_t partition, const std::string& key)
    {
        int result = 0;
        Read(partition, key, result);
        return result == 0;
    }
    int Write(uint16_t partition, const std::string& key, const std::string& data)
    {
        const std::string name = engine::UnderFsObjectName(partition, key);
        return rados_write_full(mIo, name.c_str(), data.data(), data.size());
    }
    std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        rados_list_ctx_t list = nullptr;
        if (rados_nobjects_list_open(mIo, &list) != 0) {
            return names;
        }
        const char* entry = nullptr;
        while (rados_nobjects_list_next(list, &entry, nullptr, nullptr) == 0) {
            names.emplace_back(entry);
        }
        rados_nobjects_list_close(list);
        return names;
    }
    // The catalogue of caches that the engine keeps in the cluster.
    std::string Catalogue()
    {
        rados_ioctx_set_namespace(mIo, "");
        std::string text(1 << 16, '\0');
        const int got = rados_read(mIo, "kiv.caches", text.data(), text.size(), 0);
        text.resize(got > 0 ? got : 0);
        rados_ioctx_set_namespace(mIo, mNamespace.c_str());
        return text;
    }
    int SetCatalogue(const std::string& text)
    {
        rados_ioctx_set_namespace(mIo, "");
        const int result = rados_write_full(mIo, "kiv.caches", text.data(), text.size());
        rados_ioctx_set_namespace(mIo, mNamespace.c_str());
        return result;
    }
    void Clear()
    {
        for (const std::string& name : Names()) {
            rados_remove(mIo, name.c_str());
        }
    }

    bool ok = false;

private:
    std::string mNamespace;
    rados_t mCluster = nullptr;
    rados_ioctx_t mIo = nullptr;
};

// Points the settings holder at the test cluster (or at conf), and back to
// type "none" at the end: the holder outlives the test.
class CephEngineTest : public EngineTest {
protected:
    void SetUp() override
    {
        KIV_REQUIRE_CEPH();
        UseCeph(TestCephConf(), {{0, "lumpool1"}, {1, "lumpool2"}});
        mProbe = std::make_unique<RadosProbe>(kTenant);
        ASSERT_TRUE(mProbe->ok);
        mProbe->Clear();
    }
    void TearDown() override
    {
        EngineTest::TearDown();
        KivConfig::Instance()->mUnderFsConfig = KivUnderFsConfig{};
        KivConfig::Instance()->mUnderFsConfig.fileSystemType = "none";
        KivConfig::Instance()->mDaemonConfig.ioTimeout = 60;
    }

    static void UseCeph(const std::string& conf, const std::map<uint64_t, std::string>& pools, int ioTimeoutSec = 10)
    {
        KivUnderFsConfig& underFs = KivConfig::Instance()->mUnderFsConfig;
        underFs.fileSystemType = "ceph";
        underFs.cephCfgPath = conf;
        underFs.cephCluster = "ceph";
        underFs.cephUser = "client.admin";
        underFs.cephPools.clear();
        underFs.cephPools.insert(pools.begin(), pools.end());
        KivConfig::Instance()->mDaemonConfig.ioTimeout = ioTimeoutSec;
    }

    // The cluster-wide hit counters.
    static CacheHitStat Hits()
    {
        CacheHitStat cluster{};
        CacheHitStat* nodes = nullptr;
        uint64_t count = 0;
        EXPECT_EQ(KivShowCacheHitRatio(&cluster, &nodes, &count), KIV_OK);
        KivFreeCacheHitPtr(&nodes, count);
        return cluster;
    }

    // Stops the engine and empties the data directory and the disk: a fresh node.
    void WipeLocalTiers()
    {
        KivShutdown();
        DIR* dir = opendir(mDir.Path().c_str());
        ASSERT_NE(dir, nullptr);
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                unlink(mDir.File(name).c_str());
            }
        }
        closedir(dir);
    }

    std::unique_ptr<RadosProbe> mProbe;
};

}  // namespace tarn::kiv::test

#endif
