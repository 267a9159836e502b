/*
 * Operations of the caching SDK (libkiv_sdk.so.1) that the diagnose plug-in
 * calls, with the records they exchange. Every record has a fixed layout
 * shared with the SDK; the assertions at the end pin sizes and offsets.
 *
 * All operations return a signed 32-bit result: KIV_OK (0) for success, one
 * of the KIV_ERR_* codes otherwise. KIV_ERR_NO_SPACE_RETRY and KIV_ERR_BUSY
 * are transient: a put that returns them may be retried after a pause.
 */
#ifndef KIV_SDK_API_H
#define KIV_SDK_API_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
enum KivResult {
    KIV_OK = 0,
    KIV_ERR_INTERNAL = 1,       /* unexpected engine failure */
    KIV_ERR_INVALID_ARG = 2,    /* bad pointer, length, count or location */
    KIV_ERR_NOT_FOUND = 3,      /* no such object in this partition */
    KIV_ERR_NO_SPACE_RETRY = 4, /* transient: memory full, eviction under way */
    KIV_ERR_BUSY = 5,           /* transient: cache busy (upgrade in progress) */
    KIV_ERR_NO_CACHE = 6,       /* no such cache */
    KIV_ERR_IO = 7,             /* device read or write failed */
    KIV_ERR_NO_SPACE = 8,       /* memory and disk full, nothing can be freed */
    KIV_ERR_EXISTS = 9,         /* the cache exists already */
    KIV_ERR_NO_MEMORY = 10,     /* an allocation failed */
    KIV_ERR_NOT_STARTED = 11,   /* the engine is not running */
    KIV_ERR_CORRUPT = 12,       /* stored data failed its CRC-32C check */
    KIV_ERR_DISK_INVALID = 13,  /* a disk path that cannot serve as a cache disk */
    KIV_ERR_NOT_MASTER = 14,    /* transient: another node of the cluster masters the partition */
    KIV_ERR_UNAVAILABLE = 15    /* the partition's master is gone and no other node holds its data */
};

/* Largest key, in bytes, without the terminating NUL. */
#define KIV_MAX_KEY_LEN 255u
/* Most keys of one KivBatchExist call. */
#define KIV_MAX_BATCH_EXIST 256u

/*
 * Location of an object: two unsigned 64-bit words passed by value. The
 * first 16-bit field (the low 16 bits of words[0]) is the partition; the rest
 * is 0 in every location the SDK computes. An operator's location number n is
 * the location {n, 0}.
 */
typedef struct ObjLocation {
    uint64_t words[2];
} ObjLocation;

static inline uint16_t KivLocationPartition(ObjLocation location)
{
    return (uint16_t)(location.words[0] & 0xFFFFu);
}

/* Attributes of a new cache, passed by value to KivCreateCache. */
typedef struct KivCacheAttr {
    uint32_t affinity;
    uint32_t strategy;
} KivCacheAttr;

/* One cache as KivService::ListCache() reports it. */
typedef struct CacheInfo {
    uint64_t tenantId;
    uint32_t affinity;
    uint32_t strategy;
} CacheInfo;

/* One object, as KivStat and KivListAll describe it. */
typedef struct ObjInfo {
    char key[KIV_MAX_KEY_LEN + 1]; /* NUL-terminated */
    uint32_t size;                 /* bytes */
    time_t time;                   /* put time, seconds since the epoch */
} ObjInfo;

/* Hit counters, for the whole cluster or one node. */
typedef struct CacheHitStat {
    uint16_t nodeId;
    uint64_t rcache_mem;
    uint64_t rcache_disk;
    uint64_t rcache_hit;
    uint64_t rcache_total;
    uint64_t wcache_mem;
    uint64_t wcache_disk;
    uint64_t wcache_hit;
    uint64_t wcache_total; /* every read query */
    uint64_t backend;
} CacheHitStat;

/* Capacities and used sizes of one node's four caches, in bytes. */
#define KIV_CACHE_RESOURCE_INFO_SIZE 4816u
#define KIV_CACHE_RESOURCE_HEAD_SIZE 112u
typedef struct CacheResourceInfo {
    uint16_t nodeId;
    uint64_t rCacheMemCapacity;
    uint64_t rCacheDiskCapacity;
    uint64_t wCacheMemCapacity;
    uint64_t wCacheDiskCapacity;
    uint64_t rCacheMemUsedSize;
    uint64_t rCacheDiskUsedSize;
    uint64_t wCacheMemUsedSize;
    uint64_t wCacheDiskUsedSize;
    uint64_t memObjectCount;  /* objects held in memory */
    uint64_t diskObjectCount; /* objects held only on disk */
    uint32_t diskNum;         /* cache disks in use */
    uint32_t diskFailedNum;   /* cache disks that failed a write and take no more data */
    /* With an under-file-system: bytes of the objects held here whose change
     * is not yet written there (dirty), and of those whose copy there is
     * current (clean); 0 without one. */
    uint64_t underFsDirtyBytes;
    uint64_t underFsCleanBytes;
    uint8_t reserved[KIV_CACHE_RESOURCE_INFO_SIZE - KIV_CACHE_RESOURCE_HEAD_SIZE];
} CacheResourceInfo;

/* Where a key lies on disk (KivBatchGetKeyDiskAddr). */
#define KIV_DISK_PATH_LEN 160u
typedef struct KeyDiskAddr {
    char path[KIV_DISK_PATH_LEN]; /* device or file path; empty when not on disk */
    int32_t ret;                  /* per-key result */
    uint8_t count;                /* non-zero when the key was found on disk */
    uint8_t pad[3];
} KeyDiskAddr;

/* Completion of KivLoad, called once on an engine thread. */
typedef void (*KivLoadCallback)(void* context, int32_t result);

/* Cache lifecycle. The cache id of a cache equals its tenant id. */
int32_t KivCreateCache(uint32_t tenantId, KivCacheAttr attr);
int32_t KivGetCache(uint32_t tenantId, uint64_t* cacheId);
int32_t KivDestroyCache(uint32_t tenantId);

/* Upgrade steps: prepare flushes the cache's memory data to disk and holds
 * new writes back (puts answer KIV_ERR_BUSY); check returns KIV_OK once the
 * flush is complete; finish resumes writes. */
int32_t KivNotifyUpgradePrepare(uint32_t tenantId);
int32_t KivCheckUpgradeReady(uint32_t tenantId);
int32_t KivNotifyUpgradeFinish(uint32_t tenantId);

/* Adds a cache disk to the running engine and to the configuration file. */
int32_t KivAddDisk(const char* diskPath);

/* The location of an object placed by seed: {seed % partition count, 0}. */
int32_t KivCalcLocation(uint64_t tenantId, uint64_t seed, ObjLocation* location);

/* Single objects. */
int32_t KivPut(uint64_t tenantId, const char* key, const void* data, uint64_t length, ObjLocation location);
/* Reads up to length bytes from offset; *readLength receives the bytes placed. */
int32_t KivGet(uint64_t tenantId, const char* key, uint64_t offset, uint64_t length, ObjLocation location, void* buffer,
               uint64_t* readLength);
int32_t KivStat(uint64_t tenantId, const char* key, ObjLocation location, ObjInfo* info);
/* exists[i] becomes non-zero when keys[i] exists; count at most KIV_MAX_BATCH_EXIST. */
int32_t KivBatchExist(uint64_t tenantId, const char* const* keys, const ObjLocation* locations, uint32_t count,
                      uint8_t* exists);
/* After KIV_OK, callback(context, result) runs exactly once on an engine thread. */
int32_t KivLoad(uint64_t tenantId, const char* key, uint64_t offset, uint64_t length, ObjLocation location,
                KivLoadCallback callback, void* context);
int32_t KivDelete(uint64_t tenantId, const char* key, ObjLocation location);

/* Every object whose key starts with prefix; *objs stays valid until
 * KivFreeListResources(objs), which also sets *objs to NULL. */
int32_t KivListAll(uint64_t tenantId, const char* prefix, ObjInfo** objs, uint64_t* count);
int32_t KivFreeListResources(ObjInfo** objs);

/* Statistics. The node arrays stay valid until freed; freeing NULL is a no-op
 * and the free calls set *nodes to NULL. */
int32_t KivShowCacheHitRatio(CacheHitStat* cluster, CacheHitStat** nodes, uint64_t* nodeCount);
int32_t KivFreeCacheHitPtr(CacheHitStat** nodes, uint64_t nodeCount);
int32_t KivShowCacheResource(CacheResourceInfo** nodes, uint64_t* nodeCount);
int32_t KivFreeCacheResourcePtr(CacheResourceInfo** nodes, uint64_t nodeCount);

/*
 * Batch read of count items. Per item i: keys[i], offsets[i], lengths[i] and
 * locations[i] in; buffers[i] in and out: a caller buffer of lengths[i] bytes
 * receives a copy, a NULL entry is set to the item's data, served without a
 * copy from memory and pinned until KivBatchGetFree; readLengths[i] and
 * results[i] out. Returns KIV_OK when the request as a whole was served (then
 * the per-item results tell each item's outcome). A failed request leaves
 * nothing pinned.
 */
int32_t KivBatchGet(uint64_t tenantId, const char* const* keys, uint32_t count, const uint64_t* offsets,
                    const uint64_t* lengths, const ObjLocation* locations, void** buffers, uint64_t* readLengths,
                    int32_t* results);
/* Releases what KivBatchGet handed out in buffers and sets those entries to
 * NULL; caller buffers are left alone. Safe after a failed KivBatchGet and
 * when called twice. */
int32_t KivBatchGetFree(uint64_t tenantId, void** buffers, uint32_t count);

/* Where each key lies on disk; addrs[i].count is 0 for a key held in memory. */
int32_t KivBatchGetKeyDiskAddr(uint64_t tenantId, const char* const* keys, const ObjLocation* locations, uint32_t count,
                               KeyDiskAddr* addrs);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(ObjLocation) == 16, "ObjLocation layout");
static_assert(sizeof(KivCacheAttr) == 8, "KivCacheAttr layout");
static_assert(sizeof(CacheInfo) == 16 && offsetof(CacheInfo, affinity) == 8 && offsetof(CacheInfo, strategy) == 12,
              "CacheInfo layout");
static_assert(sizeof(time_t) == 8, "ObjInfo needs a 64-bit time_t");
static_assert(offsetof(ObjInfo, size) == 256 && offsetof(ObjInfo, time) == 264 && sizeof(ObjInfo) == 272,
              "ObjInfo layout");
static_assert(sizeof(CacheHitStat) == 80 && offsetof(CacheHitStat, rcache_mem) == 8 &&
                  offsetof(CacheHitStat, wcache_total) == 64 && offsetof(CacheHitStat, backend) == 72,
              "CacheHitStat layout");
static_assert(sizeof(CacheResourceInfo) == KIV_CACHE_RESOURCE_INFO_SIZE &&
                  offsetof(CacheResourceInfo, rCacheMemCapacity) == 8 &&
                  offsetof(CacheResourceInfo, wCacheDiskUsedSize) == 64 &&
                  offsetof(CacheResourceInfo, reserved) == KIV_CACHE_RESOURCE_HEAD_SIZE,
              "CacheResourceInfo layout");
static_assert(sizeof(KeyDiskAddr) == 168 && offsetof(KeyDiskAddr, ret) == 160 && offsetof(KeyDiskAddr, count) == 164,
              "KeyDiskAddr layout");
#endif

#endif /* KIV_SDK_API_H */
