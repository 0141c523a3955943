#include "stream/holds/gpu_priority_boost.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(GpuPriorityBoost, StatusBits) {
    auto boost = [](auto change) {
        GpuPriorityBoost b;
        b.enabled = true;
        change(b);
        return b;
    };
    struct Case {
        const char* name;
        GpuPriorityBoost boost;
        bool callerFlag;
        std::uint32_t bits;
    } cases[] = {
        {"not enabled says nothing, whatever it holds",
         [] {
             GpuPriorityBoost b;
             b.privilegeEnabled = true;
             b.hardwareScheduling = {true, true};
             b.originalClass = b.appliedClass = 5;
             return b;
         }(),
         true, 0x0},
        {"defaults: target 4, nothing applied", boost([](GpuPriorityBoost&) {}), false, 0x0F4},
        {"target 5", boost([](GpuPriorityBoost& b) { b.targetClass = 5; }), false, 0x0F5},
        {"applied class 4", boost([](GpuPriorityBoost& b) { b.appliedClass = 4; }), false, 0x044},
        {"applied class 0 is recorded", boost([](GpuPriorityBoost& b) { b.appliedClass = 0; }), false, 0x004},
        {"classes keep their low four bits",
         boost([](GpuPriorityBoost& b) {
             b.targetClass = 0x13;
             b.appliedClass = 0x21;
         }),
         false, 0x013},
        {"scheduling known, off", boost([](GpuPriorityBoost& b) { b.hardwareScheduling = {false, true}; }), false,
         0x1F4},
        {"scheduling known, on", boost([](GpuPriorityBoost& b) { b.hardwareScheduling = {true, true}; }), false,
         0x3F4},
        {"an unknown scheduling state counts for nothing",
         boost([](GpuPriorityBoost& b) { b.hardwareScheduling = {true, false}; }), false, 0x0F4},
        {"privilege enabled", boost([](GpuPriorityBoost& b) { b.privilegeEnabled = true; }), false, 0x4F4},
        {"caller flag", boost([](GpuPriorityBoost&) {}), true, 0x8F4},
        {"original class at the target", boost([](GpuPriorityBoost& b) { b.originalClass = 4; }), false, 0x10F4},
        {"original class above the target", boost([](GpuPriorityBoost& b) { b.originalClass = 5; }), false,
         0x10F4},
        {"original class below the target", boost([](GpuPriorityBoost& b) { b.originalClass = 3; }), false, 0x0F4},
        {"applied class does not stand in for the original",
         boost([](GpuPriorityBoost& b) {
             b.targetClass = 5;
             b.appliedClass = 5;
         }),
         false, 0x055},
        {"everything",
         boost([](GpuPriorityBoost& b) {
             b.targetClass = 5;
             b.appliedClass = 4;
             b.hardwareScheduling = {true, true};
             b.privilegeEnabled = true;
             b.originalClass = 5;
         }),
         true, 0x1F45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.boost.statusBits(c.callerFlag), c.bits);
    }
}

}  // namespace
}  // namespace host
