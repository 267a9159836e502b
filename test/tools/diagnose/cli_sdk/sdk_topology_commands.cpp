/*
 * Implements the diagnose "show" command, which prints the SDK client's cluster view: the pt
 * table, the local affinity pt list, the node table with the local node id, or one pt's flow.
 * HandleShow picks the view from the argument words. Each view gets the mirror client through
 * MirrorOrReport, which prints a message and marks the line failed when there is none. Tables are
 * copied out under the mirror's shared lock, then formatted into a string stream and printed with
 * PrintLongText.
 */
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "kiv_client.h"
#include "sdk_args.h"
#include "sdk_diagnose.h"

namespace tarn::kiv::diagnose {

namespace {

// The views only read the client's tables; a client without a mirror has
// nothing to show.
Ref<MirrorClient> MirrorOrReport()
{
    Ref<MirrorClient> mirror = KivClient::Instance().GetMirrorClient();
    if (!mirror) {
        KivSdkCommand::mPrintOp("No cluster view: the SDK client has no mirror client.\n");
        KivSdkCommand::MarkLineFailed();
    }
    return mirror;
}

// Copies a table under the mirror's read lock, so that the lock is held for
// the copy only and never while the text is built or printed.
template <typename Table>
bool CopyTable(Table MirrorClient::*table, Table& copy)
{
    Ref<MirrorClient> mirror = MirrorOrReport();
    if (!mirror) {
        return false;
    }
    std::shared_lock lock(mirror->mLock);
    // Assigns through a pointer to member, so one template serves mPtTable, mNodeTable and
    // mLocalNodeId alike.
    copy = (*mirror).*table;
    return true;
}

void AppendPt(std::ostringstream& text, const CmPtInfo& pt)
{
    // Enums print as their int values; copynum is the number of copies, and each copy follows on
    // the same line.
    text << "ptid " << pt.ptId << ", version " << pt.version << ", state " << static_cast<int>(pt.state) << ", master "
         << pt.master << ", copynum " << pt.copies.size();
    for (const CmPtCopy& copy : pt.copies) {
        text << ", node " << copy.nodeId << ", disk " << copy.diskId << ", state " << static_cast<int>(copy.state);
    }
    text << "\n";
}

void AppendNode(std::ostringstream& text, const CmNodeInfo& node)
{
    text << "node " << node.id.ToString() << ", ip " << node.ip << ", port " << node.port << ", status "
         << static_cast<int>(node.status) << ", disknum " << node.disks.size();
    for (const CmDiskInfo& disk : node.disks) {
        text << ", disk " << disk.diskId << ", status " << disk.status;
    }
    text << "\n";
}

}  // namespace

void KivSdkCommand::HandleShow(const ArgList& args)
{
    const std::string& view = args[1];
    // Only "show pt all", "show pt affinity", "show node" and "show flow <pt>" are accepted; any
    // other word or argument count falls to the final branch.
    if (view == "pt" && args.size() == 3) {
        if (args[2] == "all") {
            ShowPtView();
        } else if (args[2] == "affinity") {
            ShowAffinityPtList();
        } else {
            MarkLineFailed();  // an unknown view prints nothing, yet the line failed
        }
    } else if (view == "node" && args.size() == 2) {
        ShowNodeView();
    } else if (view == "flow" && args.size() == 3) {
        ShowFlow(args[2]);
    } else {
        mPrintOp("Input parameters failed!, num:%u.\n", static_cast<unsigned>(args.size()));
        KivSdkCommand::MarkLineFailed();
    }
}

void KivSdkCommand::ShowPtView()
{
    MirrorClient::PtTable pts;
    if (!CopyTable(&MirrorClient::mPtTable, pts)) {
        return;
    }
    std::ostringstream text;
    text << "Pt view:\n";
    for (const auto& [ptId, pt] : pts) {
        AppendPt(text, pt);
    }
    PrintLongText(text.str());
}

void KivSdkCommand::ShowAffinityPtList()
{
    Ref<MirrorClient> mirror = MirrorOrReport();
    if (!mirror) {
        return;
    }
    const std::vector<uint16_t> ptIds = mirror->ListLocalAffinityPt();
    // Drops the mirror reference before the text is built, as the other views hold it only while
    // reading.
    mirror = nullptr;
    std::ostringstream text;
    text << "Local affinity pt list:\n";
    for (const uint16_t ptId : ptIds) {
        text << " " << ptId << "\n";
    }
    PrintLongText(text.str());
}

void KivSdkCommand::ShowNodeView()
{
    MirrorClient::NodeTable nodes;
    CmNodeId localNode;
    // The second copy runs only when the first succeeded, so a missing mirror is reported once.
    if (!CopyTable(&MirrorClient::mNodeTable, nodes) || !CopyTable(&MirrorClient::mLocalNodeId, localNode)) {
        return;
    }
    std::ostringstream text;
    text << "Node view:\n";
    for (const auto& [id, node] : nodes) {
        AppendNode(text, node);
    }
    text << "Local Node:" << localNode.ToString() << "\n";
    PrintLongText(text.str());
}

void KivSdkCommand::ShowFlow(const std::string& ptWord)
{
    uint16_t ptId = 0;
    // The cast keeps the low 16 bits, so 65537 names pt 1.
    if (!ConvertWords([&] { ptId = static_cast<uint16_t>(WordToU64(ptWord)); })) {
        return;
    }
    // The scope ends the mirror reference and its shared lock before printing; only the flow
    // reference outlives it.
    Ref<FlowInstance> flow;
    {
        Ref<MirrorClient> mirror = MirrorOrReport();
        if (!mirror) {
            return;
        }
        std::shared_lock lock(mirror->mLock);
        const auto found = mirror->mFlowTable.find(ptId);
        if (found != mirror->mFlowTable.end()) {
            flow = found->second;
        }
    }
    if (!flow) {
        mPrintOp("flow is null pt:%u", static_cast<unsigned>(ptId));
        return;
    }
    mPrintOp("flow id: %lu.\n", flow->id);
    // Any non-zero status prints as 1. The four fields are read one at a time, so together they
    // need not form one snapshot.
    mPrintOp("flow status: %d.\n", flow->status.load() != 0 ? 1 : 0);
    mPrintOp("flow offset: %lu.\n", flow->offset.load());
    mPrintOp("flow index: %lu.\n", flow->index.load());
}

}  // namespace tarn::kiv::diagnose
