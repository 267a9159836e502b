// Puts objects into an engine in front of the test cluster and then waits to
// be killed: the test restarts the engine on the same disk with the backlog
// of write-back that the kill left. With commands it is also another node in
// front of the same cluster.
//
//   kiv_backlog_driver DATA_DIR DISK_FILE COUNT [commands|remote]
// prints "acknowledged" once every put returned KIV_OK. With "commands" it
// then runs the lines of standard input, each over every object, and prints
// what it did once every call returned KIV_OK ("remote": the same without
// the puts, as a node that holds nothing of them):
//   overwrite   puts BacklogOverwrite(i)            -> "overwritten"
//   delete      deletes the objects                 -> "deleted"
//   destroy     destroys their cache                -> "destroyed"
//   stop        stops the engine cleanly and exits  -> "stopped"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backlog_workload.h"
#include "engine_setup.h"

namespace {

using namespace tarn::kiv;
using namespace tarn::kiv::test;

int PutAll(int count, std::string (*value)(int))
{
    for (int i = 0; i < count; ++i) {
        const std::string key = BacklogKey(i);
        const std::string bytes = value(i);
        const int result = KivPut(kBacklogTenant, key.c_str(), bytes.data(), bytes.size(),
                                  ObjLocation{{BacklogPartition(i), 0}});
        if (result != KIV_OK) {
            return result;
        }
    }
    return KIV_OK;
}

int DeleteAll(int count)
{
    for (int i = 0; i < count; ++i) {
        const int result = KivDelete(kBacklogTenant, BacklogKey(i).c_str(), ObjLocation{{BacklogPartition(i), 0}});
        if (result != KIV_OK) {
            return result;
        }
    }
    return KIV_OK;
}

void Say(const char* what)
{
    std::printf("%s\n", what);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* conf = std::getenv("KIV_TEST_CEPH_CONF");
    const bool remote = argc == 5 && std::string(argv[4]) == "remote";
    const bool commands = remote || (argc == 5 && std::string(argv[4]) == "commands");
    if ((argc != 4 && !commands) || conf == nullptr) {
        std::fprintf(stderr,
                     "usage: KIV_TEST_CEPH_CONF=FILE kiv_backlog_driver DATA_DIR DISK_FILE COUNT [commands|remote]\n");
        return 2;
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
    if (!remote && PutAll(count, BacklogValue) != KIV_OK) {
        return 3;
    }
    Say("acknowledged");
    char line[32];
    while (commands && std::fgets(line, sizeof(line), stdin) != nullptr) {
        if (std::strcmp(line, "overwrite\n") == 0 && PutAll(count, BacklogOverwrite) == KIV_OK) {
            Say("overwritten");
        } else if (std::strcmp(line, "delete\n") == 0 && DeleteAll(count) == KIV_OK) {
            Say("deleted");
        } else if (std::strcmp(line, "destroy\n") == 0 && KivDestroyCache(kBacklogTenant) == KIV_OK) {
            Say("destroyed");
        } else if (std::strcmp(line, "stop\n") == 0) {
            KivShutdown();
            Say("stopped");
            return 0;
        } else {
            return 4;
        }
    }
    pause();
    return 0;
}
