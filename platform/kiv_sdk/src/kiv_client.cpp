/*
 * Small client pieces: a text form of a node id, and the partition ids mastered by the local node,
 * read under a shared lock. Also a process-wide KivClient whose mirror client reference is read
 * and swapped under a mutex.
 */
#include "kiv_client.h"

#include <sstream>

namespace tarn::kiv {

std::string CmNodeId::ToString() const
{
    std::ostringstream text;
    text << "groupId " << groupId << ", nodeId " << nodeId << ", whole " << whole;
    return text.str();
}

std::vector<uint16_t> MirrorClient::ListLocalAffinityPt()
{
    std::vector<uint16_t> ids;
    std::shared_lock<std::shared_mutex> guard(mLock);
    for (const auto& [ptId, info] : mPtTable) {
        if (info.master == mLocalNodeId.nodeId) {
            ids.push_back(ptId);
        }
    }
    return ids;
}

KivClient& KivClient::Instance()
{
    static KivClient client;
    return client;
}

Ref<MirrorClient> KivClient::GetMirrorClient()
{
    std::lock_guard<std::mutex> guard(mMirrorLock);
    return mMirrorClient;
}

void KivClient::SetMirrorClient(Ref<MirrorClient> mirror)
{
    Ref<MirrorClient> old;
    {
        std::lock_guard<std::mutex> guard(mMirrorLock);
        // The old reference moves into a local so it is dropped at function end, after the lock is
        // released.
        old = std::move(mMirrorClient);
        mMirrorClient = std::move(mirror);
    }
}

}  // namespace tarn::kiv
