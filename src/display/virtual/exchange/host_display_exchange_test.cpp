/*
 * Checks the display exchange against a scripted worker instead of a real process. A fixture holds
 * the pending operation, a fake clock and the answers of the session and native service callbacks.
 * A test queues the worker's frames, runs the exchange, then compares the outcome with the
 * requests the worker was sent. The callbacks read the fixture at the moment they are called, so a
 * test can change the conditions in the middle of an exchange. The last two tests leave the
 * exchange out and call the display v2 request handler and the result parser directly.
 */
#include "display/virtual/exchange/host_display_exchange.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "display/virtual/display_state_json.h"
#include "display/virtual/exchange/display_worker_testing.h"

namespace host {
namespace {

// The operation and the answers built below share this id and the nonce after it, which is how an
// answer counts as belonging to the operation. The case of a foreign result spells out an id that
// differs in its first character and keeps the nonce.
const char* const kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* const kHostDisplayExchangeNonce = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";

// Lays the monitors out side by side: with two, the second has id "1", the name ending in DISPLAY4
// and starts at x = 1920. The count matters to the exchange, since a successful result for count 2
// is accepted with readyState(2) and turned into "worker_failed" with readyState(1).
DisplayState readyState(int monitors) {
    DisplayState s;
    // monitorControlSupported is not set here; the confirmed native case looks for it in the
    // outcome on its own.
    s.installed = s.deviceReady = s.activeDisplay = s.owned = 1;
    s.width = 1920;
    s.height = 1080;
    s.displayDeviceName = "\\\\.\\DISPLAY3";
    // The first monitor gets the name set as displayDeviceName above, and it alone has the last
    // flag set.
    for (int i = 0; i < monitors; ++i)
        s.monitors.push_back({std::to_string(i), "\\\\.\\DISPLAY" + std::to_string(3 + i), 1920 * i, 0, 1920, 1080, i == 0});
    return s;
}

// A bare pair of members without braces or outer commas, so whoever splices it into a message must
// supply both.
std::string correlation() { return std::string("\"operationId\":\"") + kId + "\",\"nonce\":\"" + kHostDisplayExchangeNonce + "\""; }

// A worker's answer of the given type.
std::string answer(const char* type, bool ok, int count, const std::string& extra, const DisplayState& state,
                   const char* reason = nullptr) {
    // Nothing is escaped and `extra` is pasted in as it is, so it must be empty or start with its
    // own comma, as the "v2" fragment in the last test does. Stage and error are fixed at 0; cases
    // that need another stage write their JSON by hand.
    std::string text = std::string("{\"type\":\"") + type + "\"," + correlation() + ",\"ok\":" + (ok ? "true" : "false") +
                       ",\"count\":" + std::to_string(count);
    // A null reason leaves the member out altogether, which is how a successful answer is written
    // here.
    if (reason) text += std::string(",\"reason\":\"") + reason + "\"";
    return text + ",\"nativeStage\":0,\"nativeError\":0" + extra + ",\"desktopAvailable\":true,\"display\":" +
           displayStateJson(state) + "}";
}

// The callbacks made by access() capture `this`, so the fixture must stay in place and outlive
// both the access object and the exchange. Use a fresh one for each run, because the script, the
// sent requests and the counters carry over.
struct ExchangeFixture {
    testing::ScriptedDisplayWorker worker;
    PendingDisplayOperation op;
    bool qualifies = true;
    // The clock stands still unless a test writes it. An exchange started at 1000 therefore has
    // its deadline at 1000 + 25000 = 26000, the number the tests expect.
    std::int64_t now = 1000;
    int finishes = 0;
    // What the native service answers when asked to confirm; false makes a worker's success fail
    // at the last step.
    bool finishAnswer = true;
    std::vector<NativeCountRequest> rollbacks;
    std::string nativeState = "{\"recoveryRequired\":false,\"configurationPending\":false,\"countControlAvailable\":true}";

    // With count 2 the operation goes from the one monitor shown when prepared to the two shown in
    // the result.
    ExchangeFixture() {
        op.correlation = {kId, kHostDisplayExchangeNonce};
        op.count = 2;
        op.sessionId = 5;
    }

    // `v2` stays false and both worker request handlers stay empty. A test whose worker sends
    // count requests has to set `nativeCountRequest` on the returned object before running the
    // exchange.
    HostDisplayExchangeAccess access(bool native = false) {
        HostDisplayExchangeAccess a;
        a.launch = worker.launcher();
        a.steadyMs = [this] { return now; };
        // Reads the flag on each call instead of copying it now, so clearing `qualifies` after the
        // worker has started is seen by the next session check.
        a.sessionQualifies = [this](std::uint32_t) { return qualifies; };
        a.native = native;
        a.finishCountChange = [this](const NativeCountRequest&, bool) {
            finishes++;
            return finishAnswer;
        };
        a.rollbackPendingCount = [this](const NativeCountRequest& r) { rollbacks.push_back(r); };
        a.nativeStateJson = [this] { return nativeState; };
        return a;
    }

    void script(std::initializer_list<std::optional<std::string>> replies) { worker.script(replies); }
    std::vector<std::string> types() { return worker.types(); }
};

TEST(HostDisplayExchange, ATwoMonitorOperationPreparesAppliesAndConfirms) {
    ExchangeFixture f;
    // The prepared answer may still show one monitor, since nothing has been applied yet; only the
    // result has to show both.
    f.script({answer("worker.display.prepared", true, 2, "", readyState(1)),
              answer("worker.display.result", true, 2, "", readyState(2))});
    const HostDisplayOutcome out = runHostDisplayExchange(f.op, f.access());
    EXPECT_TRUE(out.ok) << out.reason;
    EXPECT_EQ(out.reason, "");
    // The state comes from the result, not from the earlier prepared answer, which had a single
    // monitor.
    EXPECT_EQ(out.state, readyState(2));
    EXPECT_TRUE(out.desktopAvailable);
    ASSERT_EQ(f.types(), (std::vector<std::string>{"worker.display.prepare", "worker.display.apply"}));
    const Json prepare = parseControlJson(f.worker.sent[0]);
    EXPECT_TRUE(f.op.correlation.matches(prepare));
    EXPECT_EQ(jsonMember(&prepare, "count"), Json(2.0));
    EXPECT_EQ(jsonMember(&prepare, "workerDeadlineMs"), Json(26000.0)) << "now + 25 s, in every request";
    const Json apply = parseControlJson(f.worker.sent[1]);
    EXPECT_EQ(jsonMember(&apply, "workerDeadlineMs"), Json(26000.0));
    // The display manager is not named in the request while both provider flags are off.
    EXPECT_TRUE(jsonMember(&prepare, "displayManager").isNull());
    EXPECT_EQ(f.finishes, 0) << "without the native provider nothing is confirmed";
}

TEST(HostDisplayExchange, WhatTheWorkerAnswersDecidesTheOutcome) {
    const std::string prepared = answer("worker.display.prepared", true, 2, "", readyState(1));
    // Replies are read in order, and an empty optional is a read that fails. `sent` shows how far
    // the exchange got: a bad prepared answer stops it before the apply request, while a bad
    // result comes after it. The oversized frame has 65537 bytes, one more than
    // kDisplayWorkerMessageLimit.
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> replies;
        bool ok;
        const char* reason;
        std::vector<std::string> sent;
    } cases[] = {
        {"prepared for another count", {answer("worker.display.prepared", true, 1, "", readyState(1))}, false,
         "worker_failed", {"worker.display.prepare"}},
        {"prepared refused with a known code",
         {answer("worker.display.prepared", false, 2, "", readyState(1), "display_control_unavailable")}, false,
         "display_control_unavailable", {"worker.display.prepare"}},
        {"a reason outside the eight codes",
         {prepared, answer("worker.display.result", false, 2, "", readyState(1), "capture_failed")}, false,
         "worker_failed", {"worker.display.prepare", "worker.display.apply"}},
        {"a result that shows one monitor", {prepared, answer("worker.display.result", true, 2, "", readyState(1))},
         false, "worker_failed", {"worker.display.prepare", "worker.display.apply"}},
        {"a result of another operation",
         {prepared, "{\"type\":\"worker.display.result\",\"operationId\":\"1f8fad5b-d9cb-469f-a165-70867728950e\","
                    "\"nonce\":\"" + std::string(kHostDisplayExchangeNonce) + "\",\"ok\":true,\"count\":2}"},
         false, "worker_failed", {"worker.display.prepare", "worker.display.apply"}},
        {"no answer at all", {std::nullopt}, false, "worker_failed", {"worker.display.prepare"}},
        {"an answer too large", {std::string(65537, ' ')}, false, "worker_failed", {"worker.display.prepare"}},
        {"an answer that is not JSON", {std::string("{\"type\":")}, false, "worker_failed", {"worker.display.prepare"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExchangeFixture f;
        // Fills the queue directly because script() takes an initializer list and the replies of a
        // case are in a vector.
        f.worker.replies.assign(c.replies.begin(), c.replies.end());
        const HostDisplayOutcome out = runHostDisplayExchange(f.op, f.access());
        EXPECT_EQ(out.ok, c.ok);
        EXPECT_EQ(out.reason, c.reason);
        EXPECT_EQ(f.types(), c.sent);
        EXPECT_EQ(out.nativeStage, 0u) << "no stage without the native provider";
    }
}

// Both conditions are checked again after the worker has prepared. Either one replaces the apply
// request with a cancel, so the worker is told to stop before it changes anything.
TEST(HostDisplayExchange, ACancelOrALostSessionBetweenPrepareAndApplySendsCancel) {
    struct Case {
        const char* name;
        bool cancel;
        bool loseSession;
        const char* reason;
    } cases[] = {
        {"cancelled", true, false, "operation_cancelled"},
        {"the session locked", false, true, "no_interactive_session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExchangeFixture f;
        f.script({answer("worker.display.prepared", true, 2, "", readyState(1))});
        // The hook runs while the prepare request is being sent, which is after the checks that
        // guard the launch and before those that guard the apply. Setting the flags before the run
        // would end it without a worker.
        f.worker.onSend = [&](const std::string& request) {
            // The hook also runs for the cancel request. Without this return it would queue a
            // second result.
            if (request.find("worker.display.prepare\"") == std::string::npos) return;
            if (c.cancel) f.op.cancelRequested = true;
            if (c.loseSession) f.qualifies = false;
            // This lands behind the prepared answer already in the queue, so it is read as the
            // reply to the cancel. Its reason is the same in both cases, yet the lost session must
            // be reported as "no_interactive_session": the exchange's own finding goes before the
            // worker's.
            f.worker.push(answer("worker.display.result", false, 2, "", readyState(1), "operation_cancelled"));
        };
        const HostDisplayOutcome out = runHostDisplayExchange(f.op, f.access());
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.reason, c.reason);
        EXPECT_EQ(f.types(), (std::vector<std::string>{"worker.display.prepare", "worker.display.cancel"}));
        // After a lost session the display state the worker sent is dropped and the outcome
        // carries a default one.
        if (c.loseSession) {
            EXPECT_EQ(out.state, DisplayState{});
        }
    }
}

// The first two cases must be refused before the launcher is called, hence the check for zero
// launches. In the third the launcher throws, and the exception has to come back as an outcome.
TEST(HostDisplayExchange, NoWorkerStartsOutsideAnUnlockedConsoleOrAfterCancel) {
    ExchangeFixture locked;
    locked.qualifies = false;
    EXPECT_EQ(runHostDisplayExchange(locked.op, locked.access()).reason, "no_interactive_session");
    EXPECT_EQ(locked.worker.launches, 0);

    ExchangeFixture cancelled;
    cancelled.op.cancelRequested = true;
    EXPECT_EQ(runHostDisplayExchange(cancelled.op, cancelled.access()).reason, "operation_cancelled");
    EXPECT_EQ(cancelled.worker.launches, 0);

    ExchangeFixture unlaunchable;
    unlaunchable.worker.failLaunch = [] { throw std::runtime_error("Start worker"); };
    const HostDisplayOutcome out = runHostDisplayExchange(unlaunchable.op, unlaunchable.access(true));
    EXPECT_EQ(out.reason, "worker_failed");
    EXPECT_EQ(out.nativeStage, 9u) << "a native failure before any stage is reported as stage 9";
}

TEST(HostDisplayExchange, TheNativeProviderConfirmsOrRollsBack) {
    const std::string prepared = answer("worker.display.prepared", true, 2, "", readyState(1));
    const std::string done = answer("worker.display.result", true, 2, "", readyState(2));
    // `stage` tells who failed. A worker's own well-formed failure keeps its stage, here 4, and
    // causes no rollback. Stage 8 means the service did not confirm a success, and stage 9 that
    // the worker's answer was not accepted; both roll back once. `stateError` depends on the
    // native state text: unreadable text gives the recovery error, readable text without a ready
    // display gives "native_display_not_ready".
    struct Case {
        const char* name;
        std::string result;
        bool finishAnswer;
        std::string nativeState;
        bool ok;
        const char* reason;
        const char* stateError;
        std::uint32_t stage;
        std::size_t rollbacks;
    } cases[] = {
        {"confirmed", done, true, "{\"countControlAvailable\":true}", true, "", "", 0, 0},
        // The worker reported success, the service could not confirm it: a failed configuration,
        // never a result without a reason.
        {"not confirmed", done, false, "{\"recoveryRequired\":false}", false, "display_configuration_failed",
         "native_display_not_ready", 8, 1},
        {"not confirmed and the state unreadable", done, false, "not json", false, "display_configuration_failed",
         "native_topology_recovery_required", 8, 1},
        {"a failure keeps its own reason and stage",
         "{\"type\":\"worker.display.result\"," + correlation() +
             ",\"ok\":false,\"count\":2,\"reason\":\"display_timeout\",\"nativeStage\":4,\"nativeError\":1460,"
             "\"desktopAvailable\":true,\"display\":" + displayStateJson(readyState(1)) + "}",
         true, "{}", false, "display_timeout", "", 4, 0},
        {"success with a stage is not believed",
         "{\"type\":\"worker.display.result\"," + correlation() +
             ",\"ok\":true,\"count\":2,\"nativeStage\":3,\"nativeError\":0,\"desktopAvailable\":true,\"display\":" +
             displayStateJson(readyState(2)) + "}",
         true, "{}", false, "worker_failed", "native_display_not_ready", 9, 1},
        {"a stage beyond 7 without display v2",
         "{\"type\":\"worker.display.result\"," + correlation() +
             ",\"ok\":false,\"count\":2,\"nativeStage\":8,\"nativeError\":0,\"desktopAvailable\":true,\"display\":{}}",
         true, "{}", false, "worker_failed", "native_display_not_ready", 9, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExchangeFixture f;
        f.finishAnswer = c.finishAnswer;
        f.nativeState = c.nativeState;
        f.script({prepared, c.result});
        const HostDisplayOutcome out = runHostDisplayExchange(f.op, f.access(true));
        EXPECT_EQ(out.ok, c.ok);
        EXPECT_EQ(out.reason, c.reason);
        EXPECT_EQ(out.state.error, c.stateError);
        EXPECT_EQ(out.nativeStage, c.stage);
        EXPECT_EQ(f.rollbacks.size(), c.rollbacks);
        // readyState() does not set this field; the native state of the confirmed case has
        // countControlAvailable true.
        if (c.ok) {
            EXPECT_EQ(out.state.monitorControlSupported, 1);
        }
        // The worker's states all have activeDisplay 1, so a 0 shows that its view was not passed
        // on after the rollback.
        if (c.rollbacks != 0) {
            EXPECT_EQ(out.state.activeDisplay, 0);
        }
    }
}

TEST(HostDisplayExchange, TheWorkersCountRequestsAreServedInBetween) {
    ExchangeFixture f;
    const std::string countRequest = "{\"type\":\"worker.native.count.prepare\"," + correlation() + ",\"count\":2}";
    // The count request sits between the two answers, so it arrives while the exchange waits for
    // the result. It must be answered without being taken for that result, and the wait then goes
    // on to the next frame.
    f.script({answer("worker.display.prepared", true, 2, "", readyState(1)), countRequest,
              answer("worker.display.result", true, 2, "", readyState(2))});
    HostDisplayExchangeAccess a = f.access(true);
    std::vector<bool> phases;
    std::vector<std::int64_t> deadlines;
    a.nativeCountRequest = [&](const Json&, bool applyPhase, std::int64_t deadline) -> std::optional<std::string> {
        phases.push_back(applyPhase);
        deadlines.push_back(deadline);
        return std::string("{\"type\":\"worker.native.count.reply\"}");
    };
    const HostDisplayOutcome out = runHostDisplayExchange(f.op, a);
    EXPECT_TRUE(out.ok) << out.reason;
    // The handler's reply goes out on the same link, after the apply request that opened the
    // phase.
    EXPECT_EQ(f.types(), (std::vector<std::string>{"worker.display.prepare", "worker.display.apply",
                                                   "worker.native.count.reply"}));
    EXPECT_EQ(phases, std::vector<bool>{true});
    // The handler gets the deadline of the whole operation, 1000 + 25000, not the shorter wait for
    // a single message.
    EXPECT_EQ(deadlines, std::vector<std::int64_t>{26000});

    ExchangeFixture refused;
    refused.script({answer("worker.display.prepared", true, 2, "", readyState(1)), countRequest});
    HostDisplayExchangeAccess b = refused.access(true);
    // An empty string says the message was a count request but has no answer, which ends the
    // operation. An empty optional would say that it was not a count request at all.
    b.nativeCountRequest = [](const Json&, bool, std::int64_t) -> std::optional<std::string> { return std::string(); };
    EXPECT_EQ(runHostDisplayExchange(refused.op, b).reason, "worker_failed") << "an unanswerable request ends it";
}

TEST(HostDisplayExchange, DisplayV2CountsPassTheOperationsGateAndSizesOnlyTheApplyPhase) {
    const std::string nonce = "0123456789abcdef0123456789abcdef";
    auto count = [&](int n) {
        return "{\"type\":\"worker.v2.display.count\",\"nonce\":\"" + nonce + "\",\"count\":" + std::to_string(n) + "}";
    };
    const std::string size = "{\"type\":\"worker.v2.display.size\",\"nonce\":\"" + nonce +
                             "\",\"monitor\":\"0\",\"width\":1920,\"height\":1080}";
    const std::string sizes = "{\"type\":\"worker.v2.display.sizes\",\"nonce\":\"" + nonce +
                              "\",\"outputs\":[{\"id\":\"0\",\"width\":1920,\"height\":1080}]}";
    // The expected tails start right after the nonce's closing quote. A refusal is still a reply,
    // with a null snapshot, unlike the empty string for a malformed request.
    const std::string refused = ",\"ok\":false,\"snapshot\":null}";
    const std::string passed = ",\"ok\":true,\"snapshot\":{\"targets\":[]}}";
    constexpr std::int64_t kDeadline = 26000;
    // `reply` has three forms: no value when the message is not a display v2 request, an empty
    // string when it is one but gets no answer, and otherwise the tail of the JSON reply.
    struct Case {
        const char* name;
        std::string message;
        bool applyPhase;
        bool cancelled;
        std::int64_t now;
        bool unlocked;
        std::optional<std::string> reply;  // its tail after the nonce
        std::vector<std::int32_t> counts;  // what reached the native display service
        int resizes;
    };
    // The operation's own count, 2, needs the apply phase, no cancel, an unlocked session and a
    // time before the deadline: 25999 passes and 26000 is refused. The other count, 1, needs only
    // the apply phase. It still passes after a cancel, 5 s past the deadline and on a locked
    // session, so a worker can go back to one monitor when the operation is over.
    const Case cases[] = {
        {"the operation's count in the apply phase", count(2), true, false, kDeadline - 1, true, passed, {2}, 0},
        {"the operation's count while preparing", count(2), false, false, 1000, true, refused, {}, 0},
        {"the operation's count at its deadline", count(2), true, false, kDeadline, true, refused, {}, 0},
        {"the operation's count after a cancel", count(2), true, true, 1000, true, refused, {}, 0},
        {"the operation's count on a locked session", count(2), true, false, 1000, false, refused, {}, 0},
        {"the other count after a cancel", count(1), true, true, kDeadline + 5000, false, passed, {1}, 0},
        {"the other count while preparing", count(1), false, false, 1000, true, refused, {}, 0},
        {"a size in the apply phase", size, true, false, 1000, true, passed, {}, 1},
        {"a size while preparing", size, false, false, 1000, true, refused, {}, 0},
        {"sizes", sizes, true, false, 1000, true, refused, {}, 0},
        {"a count of 3 (no answer)", count(3), true, false, 1000, true, std::string(), {}, 0},
        {"another message", "{\"type\":\"worker.display.result\"}", true, false, 1000, true, std::nullopt, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The correlation is left unset, since these messages carry a nonce of their own that the
        // reply repeats.
        PendingDisplayOperation op;
        op.count = 2;
        op.sessionId = 5;
        op.cancelRequested = c.cancelled;
        std::vector<std::int32_t> counts;
        int resizes = 0;
        DisplayCountGateAccess gate;
        gate.isSessionUnlocked = [&](std::uint32_t) { return c.unlocked; };
        // Console and user session both match the operation's session 5, so `unlocked` alone
        // decides the session check.
        gate.activeConsoleSessionId = [] { return 5u; };
        gate.activeUserSessionId = [] { return 5u; };
        gate.steadyMs = [&] { return c.now; };
        gate.setOutputCount = [&](std::int32_t n) -> std::optional<std::string> {
            counts.push_back(n);
            return std::string("{\"targets\":[]}");
        };
        const std::optional<std::string> reply =
            hostDisplayV2Request(parseControlJson(c.message), c.applyPhase, kDeadline, op, gate,
                                 [&](const std::string&, std::uint32_t, std::uint32_t) -> std::optional<std::string> {
                                     resizes++;
                                     return std::string("{\"targets\":[]}");
                                 });
        // Must be an ASSERT: the branches below dereference the reply whenever one is expected.
        ASSERT_EQ(reply.has_value(), c.reply.has_value());
        if (c.reply && !c.reply->empty()) {
            ASSERT_FALSE(reply->empty());
            // The added 1 skips the quote that closes the nonce, so the compared text begins at
            // the comma before "ok".
            EXPECT_EQ(reply->substr(reply->find(nonce) + nonce.size() + 1), *c.reply);
        } else if (c.reply) {
            EXPECT_EQ(*reply, "");
        }
        // An empty list for a refused count shows that the gate stopped it before the native
        // display service, not merely that the reply said no.
        EXPECT_EQ(counts, c.counts);
        EXPECT_EQ(resizes, c.resizes);
    }
}

TEST(HostDisplayExchange, ADisplayV2ResultIsReadStrictly) {
    // Starts with a comma because it is passed to answer() as `extra`.
    const std::string v2 = ",\"v2\":{\"foreignCount\":1,\"consoleIdentified\":true,\"displaysReturned\":false,"
                           "\"restored\":false,\"stateKept\":true}";
    std::string result = answer("worker.display.result", true, 2, v2, readyState(2));
    const std::optional<DisplayResultV2> parsed = parseDisplayResultV2(parseControlJson(result));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->foreignCount, 1u);
    EXPECT_TRUE(parsed->consoleIdentified);
    EXPECT_TRUE(parsed->stateKept);
    // Writing the parsed value must give back the same fragment, with its leading comma and member
    // order, so both directions have to change together.
    EXPECT_EQ(displayResultV2Json(*parsed), v2);
    // Each entry spoils the valid fragment in one place: an extra member, a count out of range, a
    // number where a boolean belongs. The parser must return nothing rather than a partly filled
    // result.
    struct Case {
        const char* name;
        std::string v2;
    } bad[] = {
        {"a sixth member", ",\"v2\":{\"foreignCount\":1,\"consoleIdentified\":true,\"displaysReturned\":false,"
                           "\"restored\":false,\"stateKept\":true,\"x\":1}"},
        {"65 foreign displays", ",\"v2\":{\"foreignCount\":65,\"consoleIdentified\":true,\"displaysReturned\":false,"
                                "\"restored\":false,\"stateKept\":true}"},
        {"a flag as a number", ",\"v2\":{\"foreignCount\":1,\"consoleIdentified\":1,\"displaysReturned\":false,"
                               "\"restored\":false,\"stateKept\":true}"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
            EXPECT_FALSE(parseDisplayResultV2(parseControlJson(answer("worker.display.result", true, 2, c.v2, readyState(2)))));
    }
    // Known codes pass unchanged, while an empty or unknown one becomes "worker_failed". A failed
    // outcome therefore always has a reason from the fixed set, whatever text the worker sent.
    EXPECT_EQ(hostDisplayFailureCode("display_timeout"), "display_timeout");
    EXPECT_EQ(hostDisplayFailureCode(""), "worker_failed");
    EXPECT_EQ(hostDisplayFailureCode("viewport_busy"), "worker_failed");
}

}  // namespace
}  // namespace host
