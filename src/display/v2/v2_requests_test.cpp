/*
 * Runs both ends of the display exchange on JSON texts in memory, with no pipe or driver. The
 * service tests pass requests to the dispatcher along with lambdas that count or record their
 * calls, which shows whether an operation ran and with what values. The worker tests answer from a
 * queue of prepared replies under a clock that moves only on receive, so a timeout takes no real
 * time. The report test starts from one accepted text and changes one piece of it, or the expected
 * session, in each case.
 */
#include "display/v2/v2_requests.h"

#include <gtest/gtest.h>

#include <deque>

#include "display/topology/ccd/ccd_testing.h"

namespace host {
namespace {

// It has 32 characters, all digits or lowercase a to f, so cases that use it unchanged pass the
// nonce check and must be decided by something else.
const std::string kV2RequestsNonce = "0123456789abcdef0123456789abcdef";

// The cases have to be well-formed JSON with wrong content, because text that does not parse never
// gets as far as the code under test.
Json json(const std::string& text) { return parseControlJson(text); }

TEST(DisplayV2Requests, ServiceRefusesMalformedRequestsWithoutAReply) {
    const std::string n = R"("nonce":")" + kV2RequestsNonce + R"(")";
    // The first three spoil the nonce with 31 characters, 33 characters and an uppercase F.
    // Several sizes sit just past a bound: 319, 179 and 536870912. A width of 321 is within the
    // bounds and is refused by validDisplaySize instead. The list with three outputs also repeats
    // an id, but its length is checked first.
    const std::string malformed[] = {
        R"({"type":"worker.v2.display.count","nonce":"0123456789abcdef0123456789abcde","count":1})",
        R"({"type":"worker.v2.display.count","nonce":"0123456789abcdef0123456789abcdef0","count":1})",
        R"({"type":"worker.v2.display.count","nonce":"0123456789abcdef0123456789abcdeF","count":1})",
        R"({"type":"worker.v2.display.count",)" + n + R"(,"count":1,"fps":60})",
        R"({"type":"worker.v2.display.count",)" + n + R"(,"count":1.5})",
        R"({"type":"worker.v2.display.count",)" + n + R"(,"count":0})",
        R"({"type":"worker.v2.display.count",)" + n + R"(,"count":3})",
        R"({"type":"worker.v2.display.count",)" + n + R"(,"count":"1"})",
        R"({"type":"worker.v2.display.size",)" + n + R"(,"monitor":"2","width":1920,"height":1080})",
        R"({"type":"worker.v2.display.size",)" + n + R"(,"monitor":0,"width":1920,"height":1080})",
        R"({"type":"worker.v2.display.size",)" + n + R"(,"monitor":"00","width":1920,"height":1080})",
        R"({"type":"worker.v2.display.size",)" + n + R"(,"monitor":"0","width":321,"height":1080})",
        R"({"type":"worker.v2.display.size",)" + n + R"(,"monitor":"0","width":319,"height":1080})",
        R"({"type":"worker.v2.display.size",)" + n + R"(,"monitor":"0","width":1920,"height":179})",
        R"({"type":"worker.v2.display.size",)" + n + R"(,"monitor":"0","width":1920,"height":536870912})",
        R"({"type":"worker.v2.display.size",)" + n + R"(,"monitor":"0","width":1920,"height":1080,"x":0})",
        R"({"type":"worker.v2.display.sizes",)" + n + R"(,"outputs":[{"id":"0","width":1920,"height":1080},{"id":"0","width":1280,"height":720}]})",
        R"({"type":"worker.v2.display.sizes",)" + n + R"(,"outputs":[]})",
        R"({"type":"worker.v2.display.sizes",)" + n + R"(,"outputs":[{"id":"0","width":640,"height":480},{"id":"1","width":640,"height":480},{"id":"1","width":640,"height":480}]})",
        R"({"type":"worker.v2.display.sizes",)" + n + R"(,"outputs":[{"id":"0","width":640,"height":480,"x":0}]})",
    };
    // All three lambdas raise this one counter, so a single check after the loop covers every kind
    // of request.
    int operations = 0;
    auto size = [&](const std::string&, std::uint32_t, std::uint32_t) { return ++operations, std::optional<std::string>("{}"); };
    auto count = [&](std::uint32_t) { return ++operations, std::optional<std::string>("{}"); };
    auto sizes = [&](std::span<const DisplayV2Output>) { return ++operations, std::optional<std::string>("{}"); };
    for (const std::string& text : malformed) {
        SCOPED_TRACE(text);
        // Changes are allowed and each operation is set, so only the request readers can keep an
        // operation from running.
        const DisplayV2Dispatch d = handleDisplayV2Request(json(text), true, size, count, sizes);
        // Handled with an empty reply means the message is used up although nothing goes back to
        // the worker.
        EXPECT_TRUE(d.handled);
        EXPECT_EQ(d.reply, "");
    }
    EXPECT_EQ(operations, 0);
    // A type outside the three display requests is left to the caller, which sees handled false.
    EXPECT_FALSE(handleDisplayV2Request(json(R"({"type":"worker.stream.failure"})"), true, size, count, sizes).handled);
}

TEST(DisplayV2Requests, ServiceAnswersWhatItMayDo) {
    const std::string count = displayV2CountRequestJson(kV2RequestsNonce, 2);
    const std::string size = displayV2SizeRequestJson(kV2RequestsNonce, "1", 1280, 720);
    // The two 5s are not part of the request text, so the operation should see 0 in their place.
    // Listing "1" before "0" shows that the order of the outputs is kept.
    const DisplayV2Output outs[] = {{"1", 1280, 720, 5, 5}, {"0", 1920, 1080, 0, 0}};
    const std::string sizes = displayV2SizesRequestJson(kV2RequestsNonce, outs);
    // The snapshot {"s":1} must appear in the reply exactly as the operation returned it, without
    // quotes around it.
    const std::string okCount = R"({"type":"worker.v2.display.count.result","nonce":")" + kV2RequestsNonce +
                                R"(","ok":true,"snapshot":{"s":1}})";
    std::vector<DisplayV2Output> seen;
    std::string seenMonitor;
    const DisplayV2SizeOperation sizeOp = [&](const std::string& m, std::uint32_t w, std::uint32_t h) {
        seenMonitor = m + " " + std::to_string(w) + "x" + std::to_string(h);
        return std::optional<std::string>(R"({"s":2})");
    };
    // Text comes back only for a count of 2, so an ok reply also proves that the number reached
    // the operation.
    const DisplayV2CountOperation countOp = [](std::uint32_t c) {
        return c == 2 ? std::optional<std::string>(R"({"s":1})") : std::nullopt;
    };
    // It records its outputs before it throws, which lets the test check both the values passed in
    // and the reply to a failed operation.
    const DisplayV2SizesOperation sizesOp = [&](std::span<const DisplayV2Output> o) -> std::optional<std::string> {
        seen.assign(o.begin(), o.end());
        throw std::runtime_error("driver gone");
    };
    EXPECT_EQ(handleDisplayV2Request(json(count), true, sizeOp, countOp, sizesOp).reply, okCount);
    // Unlike a malformed request, a well-formed one that is not allowed does get an answer, with
    // its nonce and ok false.
    EXPECT_EQ(handleDisplayV2Request(json(count), false, sizeOp, countOp, sizesOp).reply,
              R"({"type":"worker.v2.display.count.result","nonce":")" + kV2RequestsNonce + R"(","ok":false,"snapshot":null})");
    // An empty count operation must read as a refusal; calling it would throw
    // std::bad_function_call.
    EXPECT_EQ(handleDisplayV2Request(json(count), true, sizeOp, {}, sizesOp).reply,
              R"({"type":"worker.v2.display.count.result","nonce":")" + kV2RequestsNonce + R"(","ok":false,"snapshot":null})");
    EXPECT_EQ(handleDisplayV2Request(json(size), true, sizeOp, countOp, sizesOp).reply,
              R"({"type":"worker.v2.display.size.result","nonce":")" + kV2RequestsNonce + R"(","ok":true,"snapshot":{"s":2}})");
    EXPECT_EQ(seenMonitor, "1 1280x720");
    EXPECT_EQ(handleDisplayV2Request(json(sizes), true, sizeOp, countOp, sizesOp).reply,
              R"({"type":"worker.v2.display.sizes.result","nonce":")" + kV2RequestsNonce + R"(","ok":false,"snapshot":null})");
    // This compares all fields, so it would fail if the 5s had come through or the outputs had
    // been reordered.
    const std::vector<DisplayV2Output> want = {{"1", 1280, 720, 0, 0}, {"0", 1920, 1080, 0, 0}};
    EXPECT_EQ(seen, want);
}

// The service side of the pipe as a queue of replies; what the worker sent is kept.
struct FakeService {
    std::deque<std::string> replies;
    std::vector<std::string> sent;
    // Milliseconds that move only inside receive, so the deadline in a test depends on nothing but
    // the queue.
    std::uint64_t clock = 0;
    // The lambdas hold this, so the FakeService must outlive the channel and stay where it is.
    // otherMessage is left empty and the timeout at its default, which tests may change on the
    // returned channel.
    DisplayV2RequestChannel channel() {
        DisplayV2RequestChannel c;
        c.send = [this](const std::string& t) { return sent.push_back(t), true; };
        c.receive = [this](std::uint32_t wait) -> std::optional<Json> {
            // An empty queue acts like a timeout: the whole wait passes and nothing arrives.
            if (replies.empty()) {
                clock += wait;
                return std::nullopt;
            }
            // Each reply costs one millisecond, so a skipped reply still takes time from the
            // request's budget.
            clock += 1;
            const std::string next = replies.front();
            replies.pop_front();
            return parseControlJson(next);
        };
        c.now = [this] { return clock; };
        c.parseTargets = [](const Json& snapshot) {
            std::vector<NativeDisplayTarget> out;
            // A snapshot without an array of targets makes std::get throw, which the worker's
            // exchange turns into no answer.
            for (const Json& t : std::get<Json::kArray>(jsonMember(&snapshot, "targets"))) {
                out.push_back(testing::ownedTarget(std::stoul(jsonString(&jsonMember(&t, "id"))),
                                                   jsonMemberUint32(t, "width"), jsonMemberUint32(t, "height")));
            }
            return out;
        };
        return c;
    }
};

// ok and the targets are set independently, so a refusal can carry a full snapshot. The service's
// own builder writes null there, and such a reply tests that ok alone is enough to reject it.
std::string result(const char* kind, const std::string& nonce, bool ok, const std::string& targets) {
    return std::string(R"({"type":"worker.v2.display.)") + kind + R"(.result","nonce":")" + nonce + R"(","ok":)" +
           (ok ? "true" : "false") + R"(,"snapshot":{"targets":[)" + targets + "]}}";
}

TEST(DisplayV2Requests, WorkerChecksTheAnswerBeforeUsingIt) {
    // This nonce is valid in form but differs from the one in use, so a reply that carries it
    // looks like a late answer to another request.
    const std::string other = "ffffffffffffffffffffffffffffffff";
    const std::string t0 = R"({"id":"0","width":1920,"height":1080})";
    const std::string t1 = R"({"id":"1","width":1280,"height":720})";
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        bool answered;
    };
    // The pair "0 and 0" has the right number of targets but lacks id 1. In "another message" a
    // good reply is queued behind the ping, yet the exchange ends at the ping because the channel
    // has no handler for it.
    const Case countCases[] = {
        {"0 and 1", {result("count", kV2RequestsNonce, true, t0 + "," + t1)}, true},
        {"1 and 0", {result("count", kV2RequestsNonce, true, t1 + "," + t0)}, true},
        {"0 and 0", {result("count", kV2RequestsNonce, true, t0 + "," + t0)}, false},
        {"a late answer is skipped", {result("count", other, true, t0), result("count", kV2RequestsNonce, true, t0 + "," + t1)}, true},
        {"ok false", {result("count", kV2RequestsNonce, false, t0 + "," + t1)}, false},
        {"another message", {R"({"type":"worker.ping"})", result("count", kV2RequestsNonce, true, t0 + "," + t1)}, false},
        {"no answer", {}, false},
    };
    for (const Case& c : countCases) {
        SCOPED_TRACE(c.name);
        FakeService service;
        service.replies.assign(c.replies.begin(), c.replies.end());
        EXPECT_EQ(requestDisplayV2Count(kV2RequestsNonce, 2, service.channel()).has_value(), c.answered);
        // The request goes out exactly once in each case, so skipping a late answer must not send
        // it again.
        EXPECT_EQ(service.sent, std::vector<std::string>{displayV2CountRequestJson(kV2RequestsNonce, 2)});
    }
    // The stale reply in the last case is skipped and the refusal behind it decides. The count
    // result has the right nonce, so it is not stale, but it is not a size result either and ends
    // the exchange.
    const Case sizeCases[] = {
        {"right size", {result("size", kV2RequestsNonce, true, t0 + "," + t1)}, true},
        {"another height", {result("size", kV2RequestsNonce, true, t0 + R"(,{"id":"1","width":1280,"height":722})")}, false},
        {"a count result with this nonce", {result("count", kV2RequestsNonce, true, t0 + "," + t1)}, false},
        {"ok false after a stale one",
         {result("size", other, true, t0 + "," + t1), result("size", kV2RequestsNonce, false, t0 + "," + t1)},
         false},
    };
    for (const Case& c : sizeCases) {
        SCOPED_TRACE(c.name);
        FakeService service;
        service.replies.assign(c.replies.begin(), c.replies.end());
        EXPECT_EQ(requestDisplayV2Size(kV2RequestsNonce, "1", 1280, 720, service.channel()).has_value(), c.answered);
    }
    // With a handler that returns true the wait continues past the ping. The count is 1 here, so
    // the single target "0" is the complete set.
    FakeService handled;
    handled.replies = {R"({"type":"worker.ping"})", result("count", kV2RequestsNonce, true, t0)};
    auto channel = handled.channel();
    int offered = 0;
    channel.otherMessage = [&](const Json&) { return ++offered, true; };
    EXPECT_TRUE(requestDisplayV2Count(kV2RequestsNonce, 1, channel).has_value());
    // Only the ping is offered to the handler; the matching result is consumed by the exchange
    // itself.
    EXPECT_EQ(offered, 1);
}

TEST(DisplayV2Requests, WorkerSendsNothingThatCannotBeRight) {
    FakeService service;
    const DisplayV2Output good[] = {{"0", 1920, 1080, 0, 0}};
    const DisplayV2Output twice[] = {{"0", 1920, 1080, 0, 0}, {"0", 1920, 1080, 0, 0}};
    // Both numbers are within the reader's bounds, so this size is refused by validDisplaySize.
    const DisplayV2Output odd[] = {{"0", 321, 180, 0, 0}};
    EXPECT_FALSE(requestDisplayV2Count("0123456789ABCDEF0123456789abcdef", 1, service.channel()));
    // Dropping the first character leaves 31, one short of the required length.
    EXPECT_FALSE(requestDisplayV2Count(kV2RequestsNonce.substr(1), 1, service.channel()));
    EXPECT_FALSE(requestDisplayV2Count(kV2RequestsNonce, 3, service.channel()));
    // The repeated id is found when the request text is read back before sending.
    EXPECT_FALSE(requestDisplayV2Sizes(kV2RequestsNonce, twice, service.channel()));
    EXPECT_FALSE(requestDisplayV2Sizes(kV2RequestsNonce, odd, service.channel()));
    // The queue is empty, so an exchange that had started would also have returned nothing. Only
    // the empty sent list proves that the refusals came before the channel was used.
    EXPECT_TRUE(service.sent.empty());
    // The same service now gets a reply, which shows that the refusals above were due to the
    // arguments and not to the channel.
    service.replies = {result("sizes", kV2RequestsNonce, true, R"({"id":"0","width":1920,"height":1080})")};
    EXPECT_TRUE(requestDisplayV2Sizes(kV2RequestsNonce, good, service.channel()));
    EXPECT_EQ(service.sent.size(), 1u);
}

TEST(DisplayV2Requests, TracksStartedIsReadStrictly) {
    // This is a valid report of a failed start: ok is false, so stage 8, error 3 and a restore
    // attempt are allowed together. It has exactly 14 members.
    const std::string good =
        R"({"type":"worker.v2.tracks.started","sessionId":"s1","ok":false,"nativeStage":8,"nativeError":3,)"
        R"("consoleRemoved":true,"consoleProof":false,"consoleIdentified":false,"foreignCount":1,)"
        R"("restoreAttempted":true,"restored":true,"restoreStage":0,"desktopAvailable":true,"display":{"width":1920}})";
    auto parseDisplay = [](const Json& d) {
        DisplayState s;
        s.width = jsonMemberUint32(d, "width");
        return s;
    };
    // Works on a copy and changes the first match only. The searched text must occur in good,
    // since replace throws std::out_of_range when find gives npos.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    const TracksStarted r = parseTracksStarted(json(good), "s1", parseDisplay);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.nativeStage, 8);
    EXPECT_EQ(r.nativeError, 3);
    EXPECT_EQ(r.display.width, 1920u);
    struct Case {
        const char* name;
        std::string text;
        std::string session;
    };
    // Removing or adding one member breaks the count of 14, and 10 and 65 are one above their
    // limits of 9 and 64. Changing ok to true clashes with the stage, the error and the restore
    // attempt at once. A display given as text is refused before parseDisplay is called.
    const Case cases[] = {
        {"13 members", replaced(R"("desktopAvailable":true,)", ""), "s1"},
        {"15 members", replaced(R"("desktopAvailable":true,)", R"("desktopAvailable":true,"extra":0,)"), "s1"},
        {"another session", good, "s2"},
        {"no expected session", good, ""},
        {"ok with a stage", replaced(R"("ok":false)", R"("ok":true)"), "s1"},
        {"failed at stage 0", replaced(R"("nativeStage":8)", R"("nativeStage":0)"), "s1"},
        {"restored without an attempt", replaced(R"("restoreAttempted":true)", R"("restoreAttempted":false)"), "s1"},
        {"stage 10", replaced(R"("nativeStage":8)", R"("nativeStage":10)"), "s1"},
        {"65 foreign", replaced(R"("foreignCount":1)", R"("foreignCount":65)"), "s1"},
        {"ok as a number", replaced(R"("ok":false)", R"("ok":0)"), "s1"},
        {"display as text", replaced(R"("display":{"width":1920})", R"("display":"x")"), "s1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parseTracksStarted(json(c.text), c.session, parseDisplay).valid);
    }
}

}  // namespace
}  // namespace host
