#include "display/virtual/exchange/display_count_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace host {
namespace {

constexpr std::int64_t kStart = 700000;
constexpr std::int64_t kDeadline = kStart + 25000;

struct GateWorld {
    std::uint32_t console = 3, active = 3;
    bool unlocked = true;
    std::int64_t now = kStart;
    bool refuse = false;
    std::vector<std::int32_t> applied;

    DisplayCountGateAccess access() {
        DisplayCountGateAccess a;
        a.isSessionUnlocked = [this](std::uint32_t) { return unlocked; };
        a.activeConsoleSessionId = [this] { return console; };
        a.activeUserSessionId = [this] { return active; };
        a.steadyMs = [this] { return now; };
        a.setOutputCount = [this](std::int32_t count) -> std::optional<std::string> {
            applied.push_back(count);
            if (refuse) return std::nullopt;
            return "{\"targets\":" + std::to_string(count) + "}";
        };
        return a;
    }
};

TEST(DisplayCountGate, TheOperationsCountPassesOnlyWhileWantedAndTheOtherAfterTheDecision) {
    struct Case {
        const char* name;
        std::int32_t operationCount;
        std::int32_t requested;
        bool applyDecided;
        bool cancelled;
        std::int64_t now;
        std::uint32_t session, console, active;
        bool unlocked;
        bool passes;
    };
    const Case cases[] = {
        {"the operation's count", 2, 2, true, false, kDeadline - 1, 3, 3, 3, true, true},
        {"at the deadline", 2, 2, true, false, kDeadline, 3, 3, 3, true, false},
        {"before the apply decision", 2, 2, false, false, kStart, 3, 3, 3, true, false},
        {"the other count before the decision", 2, 1, false, false, kStart, 3, 3, 3, true, false},
        {"cancelled", 2, 2, true, true, kStart, 3, 3, 3, true, false},
        {"the other count after a cancel", 2, 1, true, true, kStart, 3, 3, 3, true, true},
        {"the other count past the deadline on a locked session", 1, 2, true, false, kDeadline + 9000, 3, 3, 3,
         false, true},
        {"locked", 2, 2, true, false, kStart, 3, 3, 3, false, false},
        {"not the console session", 2, 2, true, false, kStart, 3, 4, 3, true, false},
        {"not the active user session", 2, 2, true, false, kStart, 3, 3, 4, true, false},
        {"no session", 2, 2, true, false, kStart, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, true, false},
        {"session 0", 2, 2, true, false, kStart, 0, 0, 0, true, false},
        {"three monitors", 2, 3, true, false, kStart, 3, 3, 3, true, false},
        {"an operation of no monitors", 0, 1, true, false, kStart, 3, 3, 3, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GateWorld world;
        world.now = c.now;
        world.console = c.console;
        world.active = c.active;
        world.unlocked = c.unlocked;
        PendingDisplayOperation operation;
        operation.count = c.operationCount;
        operation.sessionId = c.session;
        operation.cancelRequested = c.cancelled;
        const std::optional<std::string> state =
            displayCountGate(c.requested, operation, c.applyDecided, kDeadline, world.access());
        if (!c.passes) {
            EXPECT_FALSE(state.has_value());
            EXPECT_TRUE(world.applied.empty()) << "the service is left alone";
            continue;
        }
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(*state, "{\"targets\":" + std::to_string(c.requested) + "}");
        EXPECT_EQ(world.applied, std::vector<std::int32_t>{c.requested});
    }
}

TEST(DisplayCountGate, AServiceThatRefusesGivesNothing) {
    GateWorld world;
    world.refuse = true;
    PendingDisplayOperation operation;
    operation.count = 2;
    operation.sessionId = 3;
    EXPECT_FALSE(displayCountGate(2, operation, true, kDeadline, world.access()).has_value());
    EXPECT_EQ(world.applied, std::vector<std::int32_t>{2});
}

}  // namespace
}  // namespace host
