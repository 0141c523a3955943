#include "stream/holds/streaming_holds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/diagnostics/sampling.h"

namespace host {
namespace {

// A process as the holds see it, recording every change.
struct FakeProcess {
    std::uint32_t priorityClass = kNormalPriorityClass;
    bool setClassWorks = true;
    bool throttlingWorks = true;
    std::vector<std::string> calls;

    ProcessPriorityAccess access() {
        ProcessPriorityAccess a;
        a.getClass = [this] { return priorityClass; };
        a.setClass = [this](std::uint32_t cls) {
            calls.push_back("class " + std::to_string(cls));
            if (!setClassWorks) return false;
            priorityClass = cls;
            return true;
        };
        a.setThrottling = [this](bool control) {
            calls.push_back(control ? "throttling off" : "throttling system");
            return throttlingWorks;
        };
        return a;
    }
};

TEST(StreamingHolds, ExecutionStateRestoresOnlyWhatItChanged) {
    std::vector<std::uint32_t> states;
    {
        ExecutionStateHold hold([&](std::uint32_t s) {
            states.push_back(s);
            return 0x80000000u;
        });
        EXPECT_EQ(hold.previous(), 0x80000000u);
    }
    EXPECT_EQ(states, (std::vector<std::uint32_t>{0x80000003u, 0x80000000u}));
    states.clear();
    {
        ExecutionStateHold failed([&](std::uint32_t s) {
            states.push_back(s);
            return 0u;
        });
        EXPECT_EQ(failed.previous(), 0u);
    }
    EXPECT_EQ(states, (std::vector<std::uint32_t>{0x80000003u}));
}

TEST(StreamingHolds, ProcessBoostIsSharedAndRestoredByTheLastHolder) {
    struct Case {
        std::string name;
        std::uint32_t initial;
        bool changedBeforeRelease;
        std::vector<std::string> calls;
        std::uint32_t final;
    } cases[] = {
        {"normal", kNormalPriorityClass, false,
         {"class 32768", "throttling off", "class 32", "throttling system"}, kNormalPriorityClass},
        {"idle", kIdlePriorityClass, false, {"class 32768", "throttling off", "class 64", "throttling system"},
         kIdlePriorityClass},
        {"already high", kHighPriorityClass, false, {"throttling off", "throttling system"}, kHighPriorityClass},
        {"changed by another", kNormalPriorityClass, true, {"class 32768", "throttling off", "throttling system"},
         kHighPriorityClass},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcess process;
        process.priorityClass = c.initial;
        {
            ProcessPriorityBoost first(process.access());
            {
                ProcessPriorityBoost second(process.access());  // a session thread beside a stream
            }
            EXPECT_EQ(process.priorityClass, c.initial == kHighPriorityClass ? kHighPriorityClass : kAboveNormalPriorityClass);
            if (c.changedBeforeRelease) process.priorityClass = kHighPriorityClass;
        }
        EXPECT_EQ(process.calls, c.calls);
        EXPECT_EQ(process.priorityClass, c.final);
    }
}

TEST(StreamingHolds, GpuPriorityClassTargetsAndRestore) {
    struct Case {
        std::string name;
        std::optional<bool> hardwareScheduling;
        std::optional<int> original;
        std::vector<bool> setResults;  // answers of the set calls, in order
        std::vector<int> expectedSets;
        std::optional<int> applied;
        int target;
    } cases[] = {
        {"scheduling on", true, 2, {true, true}, {4, 2}, 4, 4},
        {"scheduling unknown", std::nullopt, 2, {true, true}, {4, 2}, 4, 4},
        {"scheduling off, realtime refused", false, 2, {false, true, true}, {5, 4, 2}, 4, 5},
        {"already realtime", true, 5, {}, {}, std::nullopt, 4},
        {"unknown original", true, std::nullopt, {true}, {4}, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> sets;
        std::size_t answer = 0;
        std::optional<int> current = c.original;
        GpuPriorityAccess access;
        access.hardwareScheduling = [&](std::uint64_t) { return c.hardwareScheduling; };
        access.enablePrivilege = [] { return true; };
        access.getPriorityClass = [&] { return current; };
        access.setPriorityClass = [&](int cls) {
            sets.push_back(cls);
            const bool ok = answer < c.setResults.size() && c.setResults[answer];
            ++answer;
            if (ok) current = cls;
            return ok;
        };
        {
            GpuPriorityHold hold(0x1234, access);
            EXPECT_EQ(hold.record().appliedClass, c.applied);
            EXPECT_EQ(hold.record().targetClass, c.target);
            EXPECT_NE(hold.record().statusBits(false), 0u);
        }
        EXPECT_EQ(sets, c.expectedSets);
    }
    GpuPriorityAccess untouched;
    GpuPriorityHold none(std::nullopt, untouched);
    EXPECT_EQ(none.record().statusBits(true), 0u);
}

}  // namespace
}  // namespace host
