// Readiness of a node in each state the engine can report, and how the
// conditions combine into what /readyz says.
#include <gtest/gtest.h>

#include <string>

#include "kiv_sdk_api.h"
#include "readiness.h"

namespace tarn::kiv {
namespace {

TEST(Readiness, EachEngineStateFailsOnlyItsOwnCondition)
{
    const struct {
        const char* state;
        KivEngineHealth health;
        bool engine;  // true: the condition holds
        bool disks;
        bool underFs;
    } cases[] = {
        {"not started", {}, false, true, true},
        {"memory only", {true, 0, 0, false, KIV_OK}, true, true, true},
        {"one of two disks failed", {true, 2, 1, false, KIV_OK}, true, true, true},
        {"both disks failed", {true, 2, 2, false, KIV_OK}, true, false, true},
        {"under-file-system answers", {true, 1, 0, true, KIV_OK}, true, true, true},
        {"under-file-system unreachable", {true, 1, 0, true, KIV_ERR_IO}, true, true, false},
        {"no under-file-system, a stale result", {true, 1, 0, false, KIV_ERR_IO}, true, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EngineNotStarted(c.health).empty(), c.engine) << c.state;
        EXPECT_EQ(DisksNotWritable(c.health).empty(), c.disks) << c.state;
        EXPECT_EQ(UnderFsUnreachable(c.health).empty(), c.underFs) << c.state;
    }
    EXPECT_NE(DisksNotWritable({true, 2, 2, false, KIV_OK}).find("2 of 2"), std::string::npos);
}

TEST(Readiness, EveryFailedConditionGetsItsLine)
{
    const Readiness ready = EvaluateReadiness({{"a", [] { return ""; }}, {"b", [] { return ""; }}});
    EXPECT_TRUE(ready.ready);
    EXPECT_EQ(ready.text, "ready\n");
    EXPECT_TRUE(EvaluateReadiness({}).ready);

    const Readiness failed = EvaluateReadiness(
        {{"a", [] { return "first reason"; }}, {"b", [] { return ""; }}, {"c", [] { return "second"; }}});
    EXPECT_FALSE(failed.ready);
    EXPECT_EQ(failed.text, "a: first reason\nc: second\n");
}

// This process runs no engine: the node's own checks say so, and only that.
TEST(Readiness, WithoutAnEngineOnlyTheEngineFails)
{
    const Readiness readiness = EvaluateReadiness(EngineReadinessChecks());
    EXPECT_FALSE(readiness.ready);
    EXPECT_EQ(readiness.text, "engine: the cache engine is not running\n");
}

}  // namespace
}  // namespace tarn::kiv
