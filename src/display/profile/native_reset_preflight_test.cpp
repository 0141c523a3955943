/*
 * Drives the preflight with a fake whose defaults pass every gate, so each case changes only what
 * it is about. The full step list is compared, which proves both the order of the gates and that
 * nothing is added after a failure. The returned flag and the moved count are checked beside it.
 */
#include "display/profile/native_reset_preflight.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host {
namespace {

struct FakeReset {
    // Two entries because a full run asks twice: once at the start and once after the console
    // step.
    std::vector<std::string> sessionStates{"", ""};  // successive answers
    NativeResetPreflight pre{"none", "absent"};
    std::optional<NativeResetConsoleResult> console = NativeResetConsoleResult{true, "console_active", true, 1, 0};
    NativeResetCommit commit{true, {{"archive", "moved", true}, {"reinitialize", "reinitialized", true}}, 5};
    std::size_t sessionReads = 0;

    NativeResetAccess access() {
        NativeResetAccess a;
        // The index stops at the last entry, so that answer repeats. With the single entry
        // "stream_active", every read gives index 0.
        a.sessionState = [this] { return sessionStates[std::min(sessionReads++, sessionStates.size() - 1)]; };
        // These functions read the fake's fields when called, so the fake must outlive the access
        // object made from it.
        a.preflight = [this] { return pre; };
        a.console = [this] { return console; };
        a.commit = [this] { return commit; };
        return a;
    }
};

const Json kRequest = parseControlJson(kNativeResetRequestJson);

TEST(NativeResetPreflight, StopsAtTheFirstFailedGate) {
    struct Case {
        const char* name;
        Json request;
        // A plain function pointer is enough, since the lambdas capture nothing and change only
        // the fake they are given.
        void (*arrange)(FakeReset&);
        std::vector<NativeResetStep> steps;
        bool ready;
        std::uint64_t moved;
    };
    // The session that starts late fails only the second read: the first answer is empty and
    // becomes "idle", the next is "display_operation", so "sessions" appears twice. In the last
    // case commit says it is ready, yet its failed archive step makes the result false while the
    // moved count of 2 is kept.
    const Case cases[] = {
        {"no confirmation", parseControlJson(R"({"type":"native.reset.request","protocol":1})"), [](FakeReset&) {},
         {{"confirm", "confirmation_required", false}}, false, 0},
        {"protocol 2", parseControlJson(R"({"type":"native.reset.request","protocol":2,"confirmed":true})"),
         [](FakeReset&) {}, {{"confirm", "confirmation_required", false}}, false, 0},
        {"active session", kRequest, [](FakeReset& f) { f.sessionStates = {"stream_active"}; },
         {{"sessions", "stream_active", false}}, false, 0},
        {"sdk present", kRequest, [](FakeReset& f) { f.pre.sdk = "present"; },
         {{"sessions", "idle", true}, {"pending", "none", true}, {"sdk", "present", false}}, false, 0},
        {"change pending", kRequest, [](FakeReset& f) { f.pre.pendingHold = "change_pending"; },
         {{"sessions", "idle", true}, {"pending", "change_pending", false}}, false, 0},
        {"no console answer", kRequest, [](FakeReset& f) { f.console.reset(); },
         {{"sessions", "idle", true}, {"pending", "none", true}, {"sdk", "absent", true}, {"console", "protocol", false}},
         false, 0},
        {"a session starts during the console step", kRequest,
         [](FakeReset& f) { f.sessionStates = {"", "display_operation"}; },
         {{"sessions", "idle", true},
          {"pending", "none", true},
          {"sdk", "absent", true},
          {"console", "console_active", true},
          {"sessions", "display_operation", false}},
         false, 0},
        {"ready", kRequest, [](FakeReset&) {},
         {{"sessions", "idle", true},
          {"pending", "none", true},
          {"sdk", "absent", true},
          {"console", "console_active", true},
          {"sessions", "idle", true},
          {"archive", "moved", true},
          {"reinitialize", "reinitialized", true}},
         true, 5},
        {"commit with a failed step", kRequest,
         [](FakeReset& f) { f.commit = {true, {{"archive", "move_partial", false}}, 2}; },
         {{"sessions", "idle", true},
          {"pending", "none", true},
          {"sdk", "absent", true},
          {"console", "console_active", true},
          {"sessions", "idle", true},
          {"archive", "move_partial", false}},
         false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReset fake;
        c.arrange(fake);
        std::vector<NativeResetStep> steps;
        // Starts at a value that no case expects, so a refusal that left it alone would show up.
        std::uint64_t moved = 99;
        EXPECT_EQ(nativeResetPreflight(c.request, fake.access(), steps, moved), c.ready);
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(moved, c.moved);
    }
    FakeReset fake;
    NativeResetAccess missing = fake.access();
    // Commit is used last but checked before the first gate, so the list holds only the "service"
    // step and no "sessions" step.
    missing.commit = nullptr;
    std::vector<NativeResetStep> steps;
    std::uint64_t moved = 0;
    EXPECT_FALSE(nativeResetPreflight(kRequest, missing, steps, moved));
    EXPECT_EQ(steps, (std::vector<NativeResetStep>{{"service", "protocol", false}}));
}

}  // namespace
}  // namespace host
