// The local address search of the network settings, against real interfaces
// of a private network namespace, and the settings copied beside it.
//
// The links only carry addresses for the search: nothing is ever sent
// to them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv_config.h"
#include "kiv_net_namespace.h"
#include "kiv_service_log_capture.h"

namespace tarn::kiv {
namespace {

using test::ServiceLogCapture;
using ::testing::Contains;
using ::testing::Not;

// The links of every test, in the order the system lists them: loopback
// (127.0.0.1), a tunnel without any address (a null address entry), then
// three links that lead nowhere; d1 carries two addresses of one /24.
class KivConfigNetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string reason;
        if (!test::EnterPrivateNetNamespace(reason)) {
            GTEST_SKIP() << "the address search needs interfaces of its own: " << reason;
        }
        std::string error;
        ASSERT_TRUE(test::AddTunLink("t0", error)) << error;
        ASSERT_TRUE(test::AddIsolatedLink("d0", {"10.0.0.5/8"}, error)) << error;
        ASSERT_TRUE(test::AddIsolatedLink("d1", {"10.0.31.7/24", "10.0.31.9/24"}, error)) << error;
        ASSERT_TRUE(test::AddIsolatedLink("d2", {"10.0.32.1/24"}, error)) << error;
        mStore = MakeRef<KivConfig>();
        ASSERT_TRUE(mStore);
        mStore->LoadDefaultConf();
        ASSERT_TRUE(mLog.Valid());
    }

    void Set(const std::string& key, const std::string& value) { mStore->AddStrConf({key, value}, nullptr); }
    void SetInt(const std::string& key, int32_t value) { mStore->AddIntConf({key, value}, nullptr); }

    Ref<Configuration> mStore;
    ServiceLogCapture mLog;
};

struct MaskCase {
    std::string mask;
    std::string expectedIp;  // empty: no address found
};

TEST_F(KivConfigNetTest, AddressSearchPicksFirstListedAddressInsideTheMask)
{
    const std::vector<MaskCase> cases = {
        {"127.0.0.1/8", "127.0.0.1"},
        {"10.0.0.0/8", "10.0.0.5"},  // three links inside: the first listed wins
        {"0.0.0.0/0", "127.0.0.1"},  // an empty mask matches every address
        {"10.0.0.5/32", "10.0.0.5"},
        {"10.0.0.6/32", ""},            // a full mask matches the exact address only
        {"10.0.16.0/20", "10.0.31.7"},  // 10.0.32.1 lies outside
        {"10.0.32.0/20", "10.0.32.1"},
        {"10.0.31.0/24", "10.0.31.7"},  // two addresses of one link: the first wins
        {"10.0.31.9/32", "10.0.31.9"},
        {"192.168.0.0/16", ""},
        // masks that do not parse
        {"10.0.0.0/33", ""},
        {"10.0.0.0/-1", ""},
        {"10.0.0.0", ""},
        {"10.0.0.0/8/1", ""},
        {"999.1.1.1/8", ""},
        {"255.255.255.255/0", ""},
        {"10.0.0.0/", ""},
        {"/8", ""},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE("mask " + c.mask);
        Set("veyra.net.data.ip_mask", c.mask);
        mLog.Clear();
        Ref<KivConfig> holder = MakeRef<KivConfig>();
        const int result = holder->AutoConfigNet(mStore);
        EXPECT_EQ(holder->mNetConfig.ipMask, c.mask);
        if (c.expectedIp.empty()) {
            EXPECT_EQ(result, KivConfig::KIV_CONF_FAILED);
            EXPECT_THAT(mLog.Messages(), Contains("Failed to find ip with ip mask " + c.mask));
            EXPECT_EQ(holder->mNetConfig.ip, "127.0.0.1");  // the initial value stays
        } else {
            EXPECT_EQ(result, KivConfig::KIV_CONF_OK);
            EXPECT_EQ(holder->mNetConfig.ip, c.expectedIp);
        }
    }
}

TEST_F(KivConfigNetTest, CopiesWorkerExecutorAndPortSettings)
{
    Set("veyra.net.data.ip_mask", "10.0.32.0/24");
    SetInt("veyra.net.data.segment_size", 512);
    SetInt("veyra.net.data.listen_port", 7321);
    Set("veyra.net.rpc.data.busy_polling_mode", "true");
    SetInt("veyra.net.rpc.data.workers_count", 16);
    Set("veyra.net.ipc.data.busy_polling_mode", "True");  // only "true" is true
    SetInt("veyra.net.ipc.data.workers_count", 128);
    SetInt("veyra.net.request.executor.thread.num", 512);
    SetInt("veyra.net.request.executor.queue.size", 65535);

    Ref<KivConfig> holder = MakeRef<KivConfig>();
    ASSERT_EQ(holder->AutoConfigNet(mStore), KivConfig::KIV_CONF_OK);
    const KivNetConfig& net = holder->mNetConfig;
    EXPECT_EQ(net.ip, "10.0.32.1");
    EXPECT_EQ(net.segmentSize, 512u);
    EXPECT_EQ(net.listenPort, 7321);
    EXPECT_TRUE(net.rpcBusyPolling);
    EXPECT_EQ(net.rpcWorkersCount, 16);
    EXPECT_FALSE(net.ipcBusyPolling);
    EXPECT_EQ(net.ipcWorkersCount, 128);
    EXPECT_EQ(net.executorThreadNum, 512);
    EXPECT_EQ(net.executorQueueSize, 65535);
    EXPECT_FALSE(net.tlsEnable);  // the key's default is "false"
    EXPECT_EQ(net.protocol, 1);
}

TEST_F(KivConfigNetTest, ProtocolTextMapsToNumberAndUnknownTextOnlyLogs)
{
    struct ProtocolCase {
        std::string text;
        uint16_t expected;
    };
    const std::vector<ProtocolCase> cases = {{"rdma", 0}, {"tcp", 1}, {"TCP", 255}, {"", 255}};
    Set("veyra.net.data.ip_mask", "127.0.0.1/8");
    for (const ProtocolCase& c : cases) {
        SCOPED_TRACE("protocol '" + c.text + "'");
        Set("veyra.net.data.protocol", c.text);
        mLog.Clear();
        Ref<KivConfig> holder = MakeRef<KivConfig>();
        EXPECT_EQ(holder->AutoConfigNet(mStore), KivConfig::KIV_CONF_OK);
        EXPECT_EQ(holder->mNetConfig.protocol, c.expected);
        const std::string message = "Invalid configuration with protocol items: " + c.text;
        if (c.expected == 255) {
            EXPECT_THAT(mLog.Messages(), Contains(message));
        } else {
            EXPECT_THAT(mLog.Messages(), Not(Contains(message)));
        }
    }
}

}  // namespace
}  // namespace tarn::kiv
