/*
 * Implements the cache-management sub-commands of the sdk console: listing, creating, opening and
 * destroying caches, the three upgrade notifications, and adding a disk. Most handlers convert
 * their numeric words, call one SDK or service function, print the outcome and mark the line
 * failed on a nonzero result. Create and open set the global gTenantId that later commands treat
 * as the open cache; create stores the tenant id, while open stores the cache id the SDK returns.
 */
#include "kiv_sdk_api.h"
#include "kiv_service.h"
#include "sdk_args.h"
#include "sdk_diagnose.h"

namespace tarn::kiv::diagnose {

namespace {

// The upgrade steps convert their word without the digit check, so the
// conversion's own leniency applies.
bool ConvertTenantLeniently(const ArgList& args, uint32_t& tenantId)
{
    return ConvertWords([&] { tenantId = WordToU32(args[1]); });
}

// Used by open and destroy: the word must pass the digit check before it is converted.
bool ConvertTenantStrictly(const ArgList& args, uint32_t& tenantId)
{
    return CheckDigits(args, {1}) && ConvertTenantLeniently(args, tenantId);
}

}  // namespace

void KivSdkCommand::HandleListCache()
{
    const std::vector<CacheInfo> caches = KivService::ListCache();
    if (caches.empty()) {
        mPrintOp("No cache is available.\n");
        return;
    }
    // Caches are numbered by their position in the list, starting at 0, not by tenant id.
    unsigned index = 0;
    for (const CacheInfo& cache : caches) {
        mPrintOp("Cache#%u\n", index++);
        mPrintOp("\tTenantId:%llu\n", static_cast<unsigned long long>(cache.tenantId));
        mPrintOp("\tAffinity:%u\n", cache.affinity);
        mPrintOp("\tStrategy:%u\n", cache.strategy);
    }
}

void KivSdkCommand::HandleCreate(const ArgList& args)
{
    if (!CheckDigits(args, {1, 2, 3})) {
        return;
    }
    uint32_t tenantId = 0;
    KivCacheAttr attr{};
    // All three words are converted in one pass, and a failure in any of them means no cache is
    // created.
    if (!ConvertWords([&] {
            tenantId = WordToU32(args[1]);
            attr.affinity = WordToU32(args[2]);
            attr.strategy = WordToU32(args[3]);
        })) {
        return;
    }
    const int32_t result = KivCreateCache(tenantId, attr);
    if (result != KIV_OK) {
        mPrintOp("Create cache failed, result:%d.\n", result);
        KivSdkCommand::MarkLineFailed();
        return;
    }
    mPrintOp("Create cache success, tenantId:%u.\n", tenantId);
    // Creating also selects the new cache, with the tenant id as the handle.
    gTenantId = tenantId;
}

void KivSdkCommand::HandleOpen(const ArgList& args)
{
    uint32_t tenantId = 0;
    if (!ConvertTenantStrictly(args, tenantId)) {
        return;
    }
    uint64_t cacheId = 0;
    if (KivGetCache(tenantId, &cacheId) != KIV_OK) {
        mPrintOp("The cache does not exist, tenantId:%u\n", tenantId);
        KivSdkCommand::MarkLineFailed();
        return;
    }
    mPrintOp("Open cache success, tenantId:%u\n", tenantId);
    // Stores the cache id the SDK returned, not the tenant id that was typed.
    gTenantId = cacheId;
}

void KivSdkCommand::HandleDestroy(const ArgList& args)
{
    uint32_t tenantId = 0;
    if (!ConvertTenantStrictly(args, tenantId)) {
        return;
    }
    const int32_t result = KivDestroyCache(tenantId);
    if (result != KIV_OK) {
        mPrintOp("Destroy cache failed, result:%d, tenantId:%u.\n", result, tenantId);
        KivSdkCommand::MarkLineFailed();
        return;
    }
    mPrintOp("Destroy cache success, tenantId:%u\n", tenantId);
}

// Each of the three upgrade handlers takes its tenant word leniently and prints the result value
// on success.
void KivSdkCommand::HandleNotifyUpdatePrepare(const ArgList& args)
{
    uint32_t tenantId = 0;
    if (!ConvertTenantLeniently(args, tenantId)) {
        return;
    }
    const int32_t result = KivNotifyUpgradePrepare(tenantId);
    if (result != KIV_OK) {
        mPrintOp("Failed to notify update, result:%d.\n", result);
        KivSdkCommand::MarkLineFailed();
        return;
    }
    mPrintOp("Notify update prepare success, result:%d.\n", result);
}

void KivSdkCommand::HandleNotifyUpdateFinish(const ArgList& args)
{
    uint32_t tenantId = 0;
    if (!ConvertTenantLeniently(args, tenantId)) {
        return;
    }
    const int32_t result = KivNotifyUpgradeFinish(tenantId);
    if (result != KIV_OK) {
        mPrintOp("Failed to notify update, result:%d.\n", result);
        KivSdkCommand::MarkLineFailed();
        return;
    }
    mPrintOp("Notify update finish success, result:%d.\n", result);
}

void KivSdkCommand::HandleCheckUpdateReady(const ArgList& args)
{
    uint32_t tenantId = 0;
    if (!ConvertTenantLeniently(args, tenantId)) {
        return;
    }
    const int32_t result = KivCheckUpgradeReady(tenantId);
    if (result != KIV_OK) {
        mPrintOp("Failed to check update, result:%d.\n", result);
        KivSdkCommand::MarkLineFailed();
        return;
    }
    mPrintOp("Check update ready success, result:%d.\n", result);
}

void KivSdkCommand::HandleAddDisk(const ArgList& args)
{
    // The disk path word goes to the SDK with no conversion or check here.
    const int32_t result = KivAddDisk(args[1].c_str());
    if (result != KIV_OK) {
        mPrintOp("Failed to add a disk, result:%d.\n", result);
        KivSdkCommand::MarkLineFailed();
        return;
    }
    // The printed tenant is the current gTenantId, which the add-disk call itself does not
    // receive.
    mPrintOp("Add disk success, diskPath:%s, tenantId:%llu\n", args[1].c_str(),
             static_cast<unsigned long long>(gTenantId));
}

}  // namespace tarn::kiv::diagnose
