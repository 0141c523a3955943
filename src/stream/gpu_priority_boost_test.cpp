#include "stream/gpu_priority_boost.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(GpuPriorityBoost, StatusBits) {
    auto boost = [](auto change) {
        GpuPriorityBoost b;
        b.active = true;
        change(b);
        return b;
    };
    struct Case {
        const char* name;
        GpuPriorityBoost boost;
        bool callerFlag;
        std::uint32_t bits;
    } cases[] = {
        {"inactive says nothing, whatever it holds",
         [] {
             GpuPriorityBoost b;
             b.hookReported = b.queryDone = true;
             b.queryResult = 1;
             b.currentClass = b.previousClass = 5;
             return b;
         }(),
         true, 0x0},
        {"defaults: target 4, no previous class", boost([](GpuPriorityBoost&) {}), false, 0x0F4},
        {"target 5", boost([](GpuPriorityBoost& b) { b.targetClass = 5; }), false, 0x0F5},
        {"previous class 2", boost([](GpuPriorityBoost& b) { b.previousClass = 2; }), false, 0x024},
        {"previous class 0 is recorded", boost([](GpuPriorityBoost& b) { b.previousClass = 0; }), false, 0x004},
        {"classes keep their low four bits",
         boost([](GpuPriorityBoost& b) {
             b.targetClass = 0x13;
             b.previousClass = 0x21;
         }),
         false, 0x013},
        {"query done, answer 0", boost([](GpuPriorityBoost& b) { b.queryDone = true; }), false, 0x1F4},
        {"query done, answer 1",
         boost([](GpuPriorityBoost& b) {
             b.queryDone = true;
             b.queryResult = 1;
         }),
         false, 0x3F4},
        {"an answer 1 without the query counts for nothing",
         boost([](GpuPriorityBoost& b) { b.queryResult = 1; }), false, 0x0F4},
        {"answer 2 is not enabled",
         boost([](GpuPriorityBoost& b) {
             b.queryDone = true;
             b.queryResult = 2;
         }),
         false, 0x1F4},
        {"hook reported", boost([](GpuPriorityBoost& b) { b.hookReported = true; }), false, 0x4F4},
        {"caller flag", boost([](GpuPriorityBoost&) {}), true, 0x8F4},
        {"current class at the target", boost([](GpuPriorityBoost& b) { b.currentClass = 4; }), false, 0x10F4},
        {"current class above the target", boost([](GpuPriorityBoost& b) { b.currentClass = 5; }), false, 0x10F4},
        {"current class below the target", boost([](GpuPriorityBoost& b) { b.currentClass = 3; }), false, 0x0F4},
        {"current class known below target 5",
         boost([](GpuPriorityBoost& b) {
             b.targetClass = 5;
             b.currentClass = 4;
         }),
         false, 0x0F5},
        {"everything",
         boost([](GpuPriorityBoost& b) {
             b.targetClass = 5;
             b.previousClass = 2;
             b.queryDone = true;
             b.queryResult = 1;
             b.hookReported = true;
             b.currentClass = 5;
         }),
         true, 0x1F25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.boost.statusBits(c.callerFlag), c.bits);
    }
}

}  // namespace
}  // namespace host
