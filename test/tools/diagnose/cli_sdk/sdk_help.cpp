#include "sdk_diagnose.h"

namespace tarn::kiv::diagnose {

// The agent's buffer is neither read nor written: the text goes out through
// the print operation, one line per call, each line its own format.
void KivSdkCommand::KivSdkDebugHelp(char* /*buffer*/, int /*length*/)
{
    mPrintOp("\tlist caches: sdk list\n");
    mPrintOp("\tcreate cache: sdk create [tenantId] [affinity] [strategy]\n");
    mPrintOp("\topen cache: sdk open [tenantId]\n");
    mPrintOp("\tdestroy cache: sdk destroy [tenantId]\n");
    mPrintOp("\tshow flow: sdk show flow [ptId]\n");
    mPrintOp("\tput value: sdk put [key] [filePath] [length] [sliceId]\n");
    mPrintOp("\tget value: sdk get [key] [offset] [length] [location] [filePath]\n");
    mPrintOp("\tstate object: sdk stat [key] [location]\n");
    mPrintOp("\texist object: sdk exist [key] [location]\n");
    mPrintOp("\tlist all object: sdk listall [prefix]\n");
    mPrintOp("\tload object: sdk load [key] [offset] [length] [location]\n");
    mPrintOp("\tdelete object: sdk delete [key] [location]\n");
    mPrintOp("\tshow view: sdk show [pt/node] [all/affinity]\n");
    mPrintOp("\ttrace: sdk trace [show/clear]\n");
    mPrintOp("\tCache hit: sdk cachehit\n");
    mPrintOp("\tAdd disk: sdk adddisk [diskPath]\n");
    mPrintOp("\tCache resource: sdk cacheresource\n");
    mPrintOp("\tperf test: sdk perf [rw] [bs(Kb)] [ioDepth] [size(Mb)]\n");
    mPrintOp("\tperf test: sdk batchget [bs(Kb)] [batchNUM]\n");
    mPrintOp("\tBDM batch get perf: sdk batchgetperf [bs(Kb)] [batchNUM] [rounds] [fill(Mb)]\n");
    mPrintOp("\tMixed BatchGet perf: sdk batchgetmixperf [bs(Kb)] [batchNUM] [concurrency] [hitPercent] "
             "[rounds] [fill(Mb)]\n");
    mPrintOp("\tupdate prepare: sdk notifyupdate [tenantId]\n");
    mPrintOp("\tupdate check: sdk checkupdate [tenantId]\n");
    mPrintOp("\tupdate finish: sdk finishupdate [tenantId]\n");
    mPrintOp("\texit: exit console\n");
}

}  // namespace tarn::kiv::diagnose
