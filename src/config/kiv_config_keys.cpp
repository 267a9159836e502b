// The keys of the service configuration file with their defaults and validators.

#include <climits>
#include <string>

#include "kiv_config.h"
#include "kiv_validators.h"

namespace tarn::kiv {

namespace {

// Tells MakeValidator which validator to build for a key. Each value other than NONE maps to
// exactly one validator type; NONE gives no validator, so the store accepts any value for that
// key.
enum class Check {
    NONE,
    INT_RANGE,
    STR_ENUM,
    BOOL_RANGE,
    NOT_NULL,
    RATIO,
    CEPH_POOL,
    IPV4_MASK,
    IPV4_PORT,
    IPV4_PORT_LIST,
};

// One row of kKeys. isInt decides which default is used: intDefault for integer keys, strDefault
// otherwise. min and max matter only with INT_RANGE and enumStr only with STR_ENUM; unused fields
// are left at 0 or "".
struct KeyDef {
    const char* key;
    bool isInt;
    const char* strDefault;
    int32_t intDefault;
    Check check;
    int32_t min;
    int32_t max;
    const char* enumStr;
};

// A text key. The check defaults to NONE, and enumStr is read only with STR_ENUM, as "tcp||rdma"
// for veyra.net.data.protocol.
constexpr KeyDef StrKey(const char* key, const char* def, Check check = Check::NONE, const char* enumStr = "")
{
    return {key, false, def, 0, check, 0, 0, enumStr};
}

// An integer key that is always range-checked, inclusive at both ends. For example,
// veyra.net.data.listen_port accepts 7201 through 7800.
constexpr KeyDef IntKey(const char* key, int32_t def, int32_t min, int32_t max)
{
    return {key, true, "", def, Check::INT_RANGE, min, max, ""};
}

constexpr KeyDef IntKeyUnchecked(const char* key, int32_t def)
{
    return {key, true, "", def, Check::NONE, 0, 0, ""};
}

// An integer key whose allowed values are listed in enumStr, as "1||2" for veyra.cm.copy_num. It
// is checked by the same enum validator that string keys use.
constexpr KeyDef IntKeyEnum(const char* key, int32_t def, const char* enumStr)
{
    return {key, true, "", def, Check::STR_ENUM, 0, 0, enumStr};
}

// A key stored as the text "true" or "false" and checked by VStrBoolRange. Readers such as
// AutoConfigNet treat only the exact text "true" as on.
constexpr KeyDef BoolKey(const char* key, const char* def)
{
    return StrKey(key, def, Check::BOOL_RANGE);
}

// Registration order is the order of this table.
constexpr KeyDef kKeys[] = {
    StrKey("veyra.net.data.protocol", "tcp", Check::STR_ENUM, "tcp||rdma"),
    BoolKey("veyra.net.rpc.data.busy_polling_mode", "false"),
    IntKey("veyra.net.rpc.data.workers_count", 4, 1, 16),
    BoolKey("veyra.net.ipc.data.busy_polling_mode", "false"),
    IntKey("veyra.net.ipc.data.workers_count", 4, 1, 128),
    StrKey("veyra.net.data.ip_mask", "127.0.0.1/24", Check::IPV4_MASK),
    IntKey("veyra.net.data.listen_port", 7201, 7201, 7800),
    IntKeyUnchecked("veyra.net.data.segment_size", 256),
    IntKey("veyra.net.request.executor.thread.num", 8, 8, 512),
    IntKey("veyra.net.request.executor.queue.size", 1024, 1024, 65535),
    StrKey("veyra.log.level", "info", Check::STR_ENUM, "error||warn||info||debug||trace"),
    IntKey("veyra.segment.size_in_mb", 4, 1, 16),
    IntKey("veyra.mem.size_in_gb", 50, 0, 3072),
    IntKey("veyra.sdkmem.size_in_mb", 0, 0, 4194304),
    StrKey("veyra.disk.path", "xxx:xxx:xxx"),
    StrKey("veyra.bdm.io_engine", "sync", Check::STR_ENUM, "sync||io_uring"),
    IntKey("veyra.standalone.device_count", 0, 0, 16),
    IntKey("veyra.standalone.device_id_gather_timeout_sec", 180, 1, INT32_MAX),
    BoolKey("veyra.standalone.force_new_disk", "false"),
    IntKey("veyra.wcache.negotiate.delay", 100, 50, 1000),
    BoolKey("veyra.data.crc.enable", "false"),
    BoolKey("veyra.trace.enable", "true"),
    BoolKey("veyra.cache.qos.enable", "false"),
    IntKey("veyra.wcache.evict_water_level", 0, 0, 100),
    IntKey("veyra.wcache.disk_evict_water_level", 90, 0, 100),
    IntKey("veyra.rcache.evict_water_level", 90, 0, 100),
    IntKey("veyra.wcache.partition_count", 1, 1, 64),
    IntKey("veyra.wcache.compaction_threshold", 30, 10, 90),
    StrKey("veyra.cache.mem_read_write_ratio", "0:10", Check::RATIO),
    StrKey("veyra.cache.disk_read_write_ratio", "0:10", Check::RATIO),
    BoolKey("veyra.cli_tools.enable", "false"),
    StrKey("veyra.work.scene", "none", Check::STR_ENUM, "none||bigdata"),
    IntKey("veyra.work.io.alignsize", 1, 1, 4194304),
    IntKey("veyra.work.io.timeout", 60, 60, 300),
    IntKey("veyra.work.net.timeout", 20, 16, 128),
    IntKey("veyra.batchget.thread.num", 32, 8, 512),
    IntKey("veyra.bdm.batch_read.window_keys", 128, 1, 1024),
    IntKey("veyra.bdm.batch_read.window_bytes_mb", 64, 1, 1024),
    IntKey("veyra.bdm.batch_read.pipeline_depth", 4, 1, 64),
    IntKey("veyra.bdm.batch_read.temp_pool_mb", 0, 0, 65535),
    BoolKey("veyra.bdm.batch_read.standalone.use_scratch_pool", "true"),
    IntKey("veyra.cm.initial.nodes_count", 2, 1, 256),
    IntKeyEnum("veyra.cm.copy_num", 2, "1||2"),
    IntKey("veyra.cm.pts_count", 16, 1, 8192),
    IntKey("veyra.cm.register_timeout_sec", 30, 10, 60),
    IntKey("veyra.cm.register_perm_timeout_sec", 60, 60, 600),
    StrKey("veyra.cm.zk_host", "127.0.0.1:2181", Check::IPV4_PORT_LIST),
    StrKey("veyra.underfs.file_system_type", "none", Check::STR_ENUM, "ceph||hdfs||none"),
    StrKey("veyra.underfs.ceph.cfg.path", "/etc/ceph/ceph.conf"),
    StrKey("veyra.underfs.ceph.cluster", "ceph", Check::NOT_NULL),
    StrKey("veyra.underfs.ceph.user", "client.admin", Check::NOT_NULL),
    StrKey("veyra.underfs.ceph.pool", "0:lumpool1,1:lumpool2", Check::CEPH_POOL),
    StrKey("veyra.underfs.hdfs.name_node", "default:0"),
    StrKey("veyra.underfs.hdfs.working_path", "/hdfs"),
    BoolKey("veyra.net.tls.enable.switch", "false"),
    StrKey("veyra.net.tls.ca.cert.path", "/path/CA/cacert.pem"),
    StrKey("veyra.net.tls.ca.crl.path", ""),
    StrKey("veyra.net.tls.server.cert.path", "/path/server/servercert.pem"),
    StrKey("veyra.net.tls.server.key.path", "/path/server/serverkey.pem"),
    StrKey("veyra.net.tls.server.key.pass.path", ""),
    StrKey("veyra.net.tls.server.decrypter.lib.path", ""),
    StrKey("veyra.net.tls.server.ssl.lib.dir", ""),
    BoolKey("veyra.prometheus.enable", "false"),
    StrKey("veyra.prometheus.exposer", "127.0.0.1:7204", Check::IPV4_PORT),
    IntKey("veyra.prometheus.scrape_interval_sec", 15, 2, 8192),
    IntKey(KivConfig::kSessionIdleTimeoutKey, 900, 0, 604800),
};

// Null when there is no check or the validator could not be allocated; the
// store ignores a null validator, leaving the key unchecked.
Ref<Validator> MakeValidator(const KeyDef& def)
{
    // The first three cases build through Create factories, the rest through MakeRef; both give a
    // Ref<Validator>. NONE leaves the switch and falls through to the empty Ref below.
    switch (def.check) {
        case Check::INT_RANGE:
            return VIntRange::Create(def.key, def.min, def.max);
        case Check::STR_ENUM:
            return VStrEnum::Create(def.key, def.enumStr);
        case Check::BOOL_RANGE:
            return VStrBoolRange::Create(def.key);
        case Check::NOT_NULL:
            return MakeRef<VStrNotNull>(def.key);
        case Check::RATIO:
            return MakeRef<VStrRatio>(def.key);
        case Check::CEPH_POOL:
            return MakeRef<VStrCephPool>(def.key);
        case Check::IPV4_MASK:
            return MakeRef<VIpv4MaskValidator>(def.key, false);
        case Check::IPV4_PORT:
            return MakeRef<VIpv4PortValidator>(def.key, false);
        case Check::IPV4_PORT_LIST:
            return MakeRef<VIpv4PortListValidator>(def.key);
        case Check::NONE:
            break;
    }
    // An empty Ref registers the key with no validator.
    return Ref<Validator>();
}

}  // namespace

// Registers every key of kKeys with its default value and validator, in table order, so the store
// knows each key's type and check before any value is read or set.
void KivConfig::LoadDefaultConf()
{
    // Each row gets its own validator instance, built with that row's key name so the validator's
    // messages can name the key.
    for (const KeyDef& def : kKeys) {
        const Ref<Validator> validator = MakeValidator(def);
        // The store records int or string type per key here. SetAtRunTime and CheckValue later
        // read that type to parse a new value as a 32-bit whole number or keep it as text.
        if (def.isInt) {
            AddIntConf({def.key, def.intDefault}, validator);
        } else {
            AddStrConf({def.key, def.strDefault}, validator);
        }
    }
}

}  // namespace tarn::kiv
