// Puts objects into an engine in front of the test cluster and then waits to
// be killed: the test restarts the engine on the same disk with the backlog
// of write-back that the kill left.
//
//   kiv_backlog_driver DATA_DIR DISK_FILE COUNT [delete]
// prints "acknowledged" once every put returned KIV_OK. With "delete" it
// then waits for a line on standard input, deletes the objects (with an I/O
// time-out of 2 s) and prints "deleted" once every delete returned KIV_OK.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "backlog_workload.h"
#include "engine_setup.h"

int main(int argc, char** argv)
{
    using namespace tarn::kiv;
    using namespace tarn::kiv::test;
    const char* conf = std::getenv("KIV_TEST_CEPH_CONF");
    const bool deletes = argc == 5 && std::string(argv[4]) == "delete";
    if ((argc != 4 && !deletes) || conf == nullptr) {
        std::fprintf(stderr, "usage: KIV_TEST_CEPH_CONF=FILE kiv_backlog_driver DATA_DIR DISK_FILE COUNT [delete]\n");
        return 2;
    }
    if (deletes) {
        KivConfig::Instance()->mDaemonConfig.ioTimeout = 2;
    }
    KivUnderFsConfig& underFs = KivConfig::Instance()->mUnderFsConfig;
    underFs.fileSystemType = "ceph";
    underFs.cephCfgPath = conf;
    underFs.cephCluster = "ceph";
    underFs.cephUser = "client.admin";
    underFs.cephPools = {{0, "lumpool1"}, {1, "lumpool2"}};
    uint64_t id = 0;
    if (ConfigureEngine(EngineSetup(), {argv[2]}) != KIV_OK ||
        KivInitialize(KivInitMode::EMBEDDED, KivHostOptions{argv[1], ""}) != KIV_OK ||
        (KivGetCache(kBacklogTenant, &id) != KIV_OK && KivCreateCache(kBacklogTenant, KivCacheAttr{0, 0}) != KIV_OK)) {
        return 2;
    }
    const int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
        const std::string key = BacklogKey(i);
        const std::string value = BacklogValue(i);
        if (KivPut(kBacklogTenant, key.c_str(), value.data(), value.size(), ObjLocation{{BacklogPartition(i), 0}}) !=
            KIV_OK) {
            return 3;
        }
    }
    std::printf("acknowledged\n");
    std::fflush(stdout);
    if (deletes) {
        char line[16];
        if (std::fgets(line, sizeof(line), stdin) == nullptr) {
            return 2;
        }
        for (int i = 0; i < count; ++i) {
            if (KivDelete(kBacklogTenant, BacklogKey(i).c_str(), ObjLocation{{BacklogPartition(i), 0}}) != KIV_OK) {
                return 4;
            }
        }
        std::printf("deleted\n");
        std::fflush(stdout);
    }
    pause();
    return 0;
}
