// The engine's catalogues of caches (catalogue.h): this node's in the data
// directory (data_directory.h), and in front of an under-file-system the one
// that every node shares, which each node changes by reading it, changing its
// own entries and writing it back only if no other node wrote it meanwhile.
//
// Objects are dropped only for a destroy that a catalogue recorded: a cache
// listed as destroying here, or destroyed in the shared catalogue. A damaged
// catalogue is set aside and logged; the caches then come back from the
// shared catalogue and from their records.
#include "engine.h"
#include "kiv_client_log.h"

namespace tarn::kiv::engine {
namespace {

// Rounds of reading and writing the shared catalogue when other nodes
// write it meanwhile.
constexpr int kSharedCatalogueRounds = 16;

}  // namespace

int Engine::ReadSharedCatalogue(Catalogue& catalogue, uint64_t& version)
{
    std::string text;
    const int result = mUnderFs->Connection().ReadCatalogue(text, version);
    catalogue.entries.clear();
    // Earlier versions wrote an empty text when there was no cache.
    if (result != KIV_OK || text.empty()) {
        return result;
    }
    std::string why;
    if (Catalogue::Decode(text, catalogue, why) == Catalogue::Decoded::kDamaged) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR, "The under-file-system's cache catalogue is damaged ("
                                          << why << "): this node writes its own caches into a new one");
    }
    return KIV_OK;
}

void Engine::LoadCatalogue()
{
    Catalogue local;
    mDataDir.ReadCatalogue(local, mUnderFs != nullptr);
    Catalogue shared;
    uint64_t version = 0;
    if (mUnderFs && ReadSharedCatalogue(shared, version) != KIV_OK) {
        KIV_CLIENT_LOG(KIV_LOG_WARN, "The under-file-system's cache catalogue cannot be read: this node "
                                     "goes by its own");
    }
    std::lock_guard<std::mutex> catalogue(mCatalogueLock);
    std::unique_lock<std::shared_mutex> caches(mCachesLock);
    for (const auto& [tenant, entry] : local.entries) {
        auto elsewhere = shared.entries.find(tenant);
        const bool listed = elsewhere != shared.entries.end();
        const bool sameCache = listed && elsewhere->second.incarnation == entry.incarnation;
        if (!entry.Live() || (sameCache && !elsewhere->second.Live())) {
            if (entry.Live()) {
                KIV_CLIENT_LOG(KIV_LOG_INFO, "Cache " << tenant
                                                      << " was destroyed through another node: its "
                                                         "objects here are dropped");
            }
            // With the shared catalogue's word on the store's namespace.
            const bool emptied = !mUnderFs ||
                                 (sameCache && elsewhere->second.state == CatalogueEntry::State::kDestroyed);
            mPendingRemovals[tenant] = PendingRemoval{entry.affinity, entry.incarnation, true, emptied};
        } else if (listed && !sameCache) {
            // Every cache is in the shared catalogue from its creation on:
            // another life of the id there means this one ended.
            KIV_CLIENT_LOG(KIV_LOG_INFO, "Cache " << tenant
                                                  << " was destroyed through another node: its objects "
                                                     "here are dropped");
            mStaleRecords.insert(tenant);  // a live shared entry brings the new cache
        } else {
            mCaches.emplace(tenant, std::make_shared<Cache>(tenant, KivCacheAttr{entry.affinity, entry.strategy},
                                                            entry.incarnation));
        }
    }
    // The caches other nodes made, and the destroys they recorded.
    for (const auto& [tenant, entry] : shared.entries) {
        if (mCaches.count(tenant) != 0 || mPendingRemovals.count(tenant) != 0) {
            continue;
        }
        if (entry.Live()) {
            mCaches.emplace(tenant, std::make_shared<Cache>(tenant, KivCacheAttr{entry.affinity, entry.strategy},
                                                            entry.incarnation));
        } else if (entry.state == CatalogueEntry::State::kDestroying) {
            mPendingRemovals[tenant] = PendingRemoval{entry.affinity, entry.incarnation, true, false};
        } else {
            mStaleRecords.insert(tenant);  // any records here are of the destroyed cache
        }
    }
}

Catalogue Engine::LocalCatalogue()
{
    Catalogue catalogue;
    {
        std::shared_lock<std::shared_mutex> guard(mCachesLock);
        for (const auto& [tenant, cache] : mCaches) {
            const KivCacheAttr attr = cache->Attr();
            catalogue.entries[tenant] = CatalogueEntry{CatalogueEntry::State::kLive, attr.affinity, attr.strategy,
                                                       cache->Incarnation()};
        }
    }
    for (const auto& [tenant, pending] : mPendingRemovals) {
        catalogue.entries[tenant] = CatalogueEntry{CatalogueEntry::State::kDestroying, pending.affinity, 0,
                                                   pending.incarnation};
    }
    return catalogue;
}

bool Engine::SaveLocalCatalogue()
{
    return mDataDir.SaveCatalogue(LocalCatalogue());
}

int Engine::UpdateSharedCatalogue(const std::function<bool(Catalogue&)>& change)
{
    int result = KIV_ERR_BUSY;
    for (int round = 0; round < kSharedCatalogueRounds && result == KIV_ERR_BUSY; ++round) {
        Catalogue shared;
        uint64_t version = 0;
        result = ReadSharedCatalogue(shared, version);
        if (result != KIV_OK) {
            break;
        }
        if (!change(shared)) {
            return KIV_OK;
        }
        result = mUnderFs->Connection().WriteCatalogue(shared.Encode(), version);
    }
    if (result != KIV_OK) {
        KIV_CLIENT_LOG(KIV_LOG_ERROR,
                       "Failed to save the cache catalogue in the under-file-system (result " << result << ")");
    }
    return result;
}

bool Engine::PublishCatalogue()
{
    if (!mUnderFs) {
        return true;
    }
    const Catalogue local = LocalCatalogue();
    const int result = UpdateSharedCatalogue([&](Catalogue& shared) {
        bool changed = false;
        for (const auto& [tenant, mine] : local.entries) {
            CatalogueEntry wanted = mine;
            auto pending = mPendingRemovals.find(tenant);
            if (pending != mPendingRemovals.end() && pending->second.namespaceEmptied) {
                wanted.state = CatalogueEntry::State::kDestroyed;
            }
            auto there = shared.entries.find(tenant);
            bool write = there == shared.entries.end();
            if (!write && there->second.incarnation == mine.incarnation) {
                // A cache only moves on: live, destroying, destroyed.
                write = static_cast<int>(wanted.state) > static_cast<int>(there->second.state);
            } else if (!write) {
                // Another life of the id is not this node's to change; only
                // a finished destroy gives way to a new cache.
                write = mine.Live() && there->second.state == CatalogueEntry::State::kDestroyed;
            }
            if (write) {
                shared.entries[tenant] = wanted;
                changed = true;
            }
        }
        return changed;
    });
    return result == KIV_OK;
}

void Engine::FinishRemovals()
{
    bool emptied = false;
    for (auto& [tenant, pending] : mPendingRemovals) {
        if (mUnderFs && !pending.namespaceEmptied) {
            const int removed = mUnderFs->Connection().RemoveCache(tenant, pending.affinity);
            KIV_CLIENT_LOG(removed == KIV_OK ? KIV_LOG_INFO : KIV_LOG_ERROR,
                           "Emptying the namespace of destroyed cache " << tenant << ": result " << removed);
            pending.namespaceEmptied = removed == KIV_OK;
            emptied = emptied || pending.namespaceEmptied;
        }
    }
    // The shared catalogue records the destroy as done before this node
    // forgets it.
    if (emptied && !PublishCatalogue()) {
        return;
    }
    const size_t erased = std::erase_if(
        mPendingRemovals, [](const auto& item) { return item.second.namespaceEmptied && !item.second.localRecords; });
    if (emptied || erased != 0) {
        SaveLocalCatalogue();
    }
}

}  // namespace tarn::kiv::engine
