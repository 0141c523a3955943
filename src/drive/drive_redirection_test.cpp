/*
 * Drives a whole drive session from the outside: client messages go in through a fake link, and
 * the checks read what the redirection sent back, which event lines it wrote and which mounter
 * calls it made. An event line is stage, success, expected, missing and reason joined by colons,
 * with a dash where a count does not apply and sometimes a cause at the end. Work happens on
 * several threads, so the tests poll for a visible effect before the next step, and compare exact
 * lists once nothing more can change them. The harness starts a session, the ready message has to
 * be accepted before shares or opens, and a stop joins the threads.
 */
#include "drive/drive_redirection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "drive/drive_names.h"
#include "drive/drive_standins.h"
#include "drive/drive_testing.h"

namespace host::drive {
namespace {

using namespace testing;

// The handshake the tests expect to be accepted. Its session id has to equal the one
// Harness::start passes, and the notices test inserts a member before its last character, so the
// text must end with the closing brace.
constexpr char kReady[] =
    R"({"type":"drive.ready","protocol":"drive-v1","sessionId":"s1","limits":{"chunkBytes":262144,"maxInFlight":8},"openProtocol":"drive.open-v1"})";
// Share "a" is writable and "b" read-only. Reports list shares in id order, so a test that sees
// "b" mapped is looking at a report that already holds the final state of "a".
constexpr char kTwoShares[] =
    R"({"type":"drive.shares","shares":[{"id":"a","name":"Docs","readOnly":false},{"id":"b","name":"Pics","readOnly":true}]})";

// The end (stage 5, written by the stopping thread) and the taking away (stage 4, written by the
// mapping thread as it leaves) race; everything else is in order.
std::vector<std::string> endSorted(std::vector<std::string> lines) {
    // Keeps the order inside both groups and moves the stage 4 lines to the end: stages 1, 2, 4, 5
    // and stages 1, 2, 5, 4 both come out as 1, 2, 5, 4, so one expected list fits either outcome
    // of the race.
    std::stable_partition(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("4:", 0) != 0; });
    return lines;
}

struct Harness {
    std::shared_ptr<FakeLink::Shared> link = std::make_shared<FakeLink::Shared>();
    std::shared_ptr<MountLog> log = std::make_shared<MountLog>();
    // Owned by the redirection once the constructor has moved it in; this pointer is only for
    // setting answers and gates, and must not be used after the redirection is gone.
    RecordingMounter* mounter = nullptr;
    // Null unless the harness was built with withFs, so only those tests may touch it.
    RecordingFsMounter* fs = nullptr;
    EventLog events;
    // Set each time the factory makes a server. The object belongs to the session that asked for
    // it, so the tests read its table while that session is running.
    std::atomic<ShareTableServer*> server{nullptr};
    std::unique_ptr<Redirection> redirection;
    // The leftover record as the service keeps it across restarts.
    std::shared_ptr<std::vector<std::uint32_t>> stored = std::make_shared<std::vector<std::uint32_t>>();

    // The stored list and sweepClean must be set before the redirection is built: its constructor
    // loads the list and starts sweeping on another thread at once, so a later change could come
    // too late.
    explicit Harness(bool withFs = false, std::vector<std::uint32_t> leftovers = {}, bool sweepClean = true) {
        *stored = std::move(leftovers);
        auto m = std::make_unique<RecordingMounter>(log);
        m->sweepClean = sweepClean;
        mounter = m.get();
        std::unique_ptr<RecordingFsMounter> f;
        if (withFs) {
            f = std::make_unique<RecordingFsMounter>(log);
            fs = f.get();
        }
        RedirectionEnvironment environment;
        // Captures this, so the harness has to stay where it is and outlive the redirection.
        environment.server = [this](Backend&, std::int64_t) -> std::unique_ptr<DavServer> {
            auto made = std::make_unique<ShareTableServer>();
            server = made.get();
            return made;
        };
        environment.clock = steadyWaitClock();
        environment.events = events.sink();
        environment.newToken = [] { return newShareToken(); };
        // Load and save hold their own reference to the list instead of going through the harness.
        // Load hands out a copy, so what the redirection does with it in memory shows up here only
        // through save.
        environment.leftovers.load = [kept = stored] { return *kept; };
        environment.leftovers.save = [kept = stored](const std::vector<std::uint32_t>& sessions) { *kept = sessions; };
        // The fake link is built around the shared state the harness keeps, which is how a test
        // delivers messages and reads sent texts although the redirection owns the link itself.
        redirection = std::make_unique<Redirection>(std::make_unique<FakeLink>(link), std::move(m), kRequestTimeoutMs,
                                                    std::move(f), std::move(environment));
    }
    // Destroys the redirection first, while the log, the events and the other members its threads
    // and callbacks reach still exist.
    ~Harness() { redirection.reset(); }

    // "s1" has to match the session id in kReady, and 3 is the Windows session the leftover tests
    // later find in the list and in the sweeps.
    void start(bool fsWanted = false) { redirection->start(Credentials{}, "s1", "wss://broker/drive", 3, fsWanted); }
    // A session whose client's two shares are mapped.
    bool mapTwoShares(bool fsWanted = false) {
        start(fsWanted);
        send(kReady);
        send(kTwoShares);
        return waitForSent(*link, R"("id":"b","state":"mapped")");
    }
    void send(const std::string& text) { deliverText(*link, text); }
    // Matches a whole line anywhere in the log and polls, because other threads write events. It
    // proves neither order nor number; tests that need those compare the full list.
    bool hasEvent(const std::string& line) {
        return eventually([&] {
            const auto lines = events.lines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }
    bool ended() {
        return eventually([&] { return redirection->ended(); });
    }
    bool calledAtLeast(const std::string& call, std::size_t times = 1) {
        return eventually([&] {
            const auto calls = log->callsCopy();
            return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call)) >= times;
        });
    }
};

// Before the client's ready message is accepted there is no session to keep: a refused handshake
// or a message out of turn ends it. The client's own "drive.error" ends it at any time.
TEST(DriveChannel, HandshakeFaultsAndTheClientsErrorEndTheSessionWithTheirReason) {
    // With ready set, kReady is sent first and the message under test comes after an accepted
    // handshake. The error text is the last field expected in the stage 5 line.
    struct Case {
        const char* name;
        bool ready;
        std::string message;
        bool binary;
        std::string error;
    };
    // The altered ready messages differ from kReady in one limit or the session id; they also
    // leave out openProtocol, which the notices test shows is accepted. For the client's own
    // error, an unlisted reason of 20 bytes ends as 99, while one of 65 bytes counts like a
    // missing one and ends as 7. A lone surrogate makes the message unreadable, hence 10 even
    // after the ready. The binary text is given its length because a plain C string would stop at
    // the first zero byte.
    const Case cases[] = {
        {"shares before ready", false, kTwoShares, false, "10"},
        {"chunk 131072", false,
         R"({"type":"drive.ready","protocol":"drive-v1","sessionId":"s1","limits":{"chunkBytes":131072,"maxInFlight":8}})", false, "10"},
        {"in flight 16", false,
         R"({"type":"drive.ready","protocol":"drive-v1","sessionId":"s1","limits":{"chunkBytes":262144,"maxInFlight":16}})", false, "10"},
        {"foreign session", false,
         R"({"type":"drive.ready","protocol":"drive-v1","sessionId":"s2","limits":{"chunkBytes":262144,"maxInFlight":8}})", false, "10"},
        {"open before ready", false, R"({"type":"drive.open","id":1,"share":"a"})", false, "10"},
        {"not json before ready", false, "{", false, "10"},
        {"four-byte binary before ready", false, std::string("\x01\x01\x00\x00", 4), true, "10"},
        {"error of 20 bytes", true, R"({"type":"drive.error","reason":"abcdefghijklmnopqrst"})", false, "99"},
        {"policy changed", true, R"({"type":"drive.error","reason":"drive_policy_changed"})", false, "5"},
        {"error of 65 bytes", true, R"({"type":"drive.error","reason":")" + std::string(65, 'r') + R"("})", false, "7"},
        {"error without reason", true, R"({"type":"drive.error"})", false, "7"},
        {"error with a lone surrogate", true, R"({"type":"drive.error","reason":"drive_\ud800"})", false, "10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.start();
        if (c.ready) {
            h.send(kReady);
            // Makes sure the handshake has been accepted, so the next message is judged by the
            // rules that hold after it.
            ASSERT_TRUE(h.hasEvent("1:1:-:-:0"));
        }
        if (c.binary)
            deliverBinary(*h.link, std::vector<std::uint8_t>(c.message.begin(), c.message.end()));
        else
            h.send(c.message);
        ASSERT_TRUE(h.ended());
        // An end has no share counts, so both middle fields are dashes; only the reason differs
        // between the cases.
        EXPECT_TRUE(h.hasEvent("5:0:-:-:" + c.error));
        h.redirection->stop();
        EXPECT_EQ(h.events.lines().back().substr(0, 2), "5:");  // one end only
        EXPECT_FALSE(h.redirection->running());
    }
}

// Once the session is under way, a message that cannot be read, has no known type, names no
// pending request or comes out of turn is dropped and counted on its own: the shares stay mapped
// and the next request is served.
TEST(DriveChannel, AfterTheReadyOneOddMessageIsDroppedAndTheSessionGoesOn) {
    struct Case {
        const char* name;
        std::string message;
        bool binary;
    };
    // A second ready is refused even when it equals the first. The binary literals are split
    // before "ab" because a and b are hex digits and would otherwise be read as part of the last
    // escape.
    const Case cases[] = {
        {"not json", "{", false},
        {"not json with a lone surrogate", R"({"type":"drive.response","id":1,"ok":tru\ud800})", false},
        {"unknown type", R"({"type":"drive.what"})", false},
        {"no type", R"({"x":1})", false},
        {"a lone surrogate in a ready", R"({"type":"drive.ready","x":"\ud800"})", false},
        {"second ready", kReady, false},
        {"second ready with other limits",
         R"({"type":"drive.ready","protocol":"drive-v1","sessionId":"s1","limits":{"chunkBytes":131072,"maxInFlight":8}})", false},
        {"reply not in flight", R"({"type":"drive.response","id":7,"ok":true})", false},
        {"reply without an id", R"({"type":"drive.response","ok":true})", false},
        {"shares that are no list", R"({"type":"drive.shares","shares":{"id":"a"}})", false},
        {"open with an extra member", R"({"type":"drive.open","id":1,"share":"a","x":1})", false},
        {"open of id 0", R"({"type":"drive.open","id":0,"share":"a"})", false},
        {"open of a share with a lone surrogate", R"({"type":"drive.open","id":1,"share":"\ud800"})", false},
        {"four-byte binary", std::string("\x01\x01\x00\x00", 4), true},
        {"binary of another kind", std::string("\x02\x01\x00\x00\x00" "ab", 7), true},
        {"read data for no request", std::string("\x01\x07\x00\x00\x00" "ab", 7), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.start();
        h.send(kReady);
        h.send(kTwoShares);
        // The odd message is sent only when both shares are mapped, so the later checks can tell
        // that it took nothing away.
        ASSERT_TRUE(waitForSent(*h.link, R"("id":"b","state":"mapped")"));
        if (c.binary)
            deliverBinary(*h.link, std::vector<std::uint8_t>(c.message.begin(), c.message.end()));
        else
            h.send(c.message);
        // Exactly one refusal: the message is counted once and the setup before it added none.
        ASSERT_TRUE(eventually([&] { return h.redirection->refusedMessages() == 1; }));
        Request stat;
        stat.share = "a";
        stat.path = "x";
        // This is the session's first request, so it gets id 1, which the reply below names. None
        // of the odd messages used up an id, although some of them named one.
        std::future<Result> pending = h.redirection->backend()->call(stat);
        h.send(R"({"type":"drive.response","id":1,"ok":false,"error":"drive_not_found"})");
        EXPECT_EQ(pending.get().error, "drive_not_found");
        EXPECT_FALSE(h.redirection->ended());
        EXPECT_EQ(h.redirection->shares().size(), 2u);
        h.redirection->stop();
        // The full list shows that the dropped message wrote no event. "2:1:2:0:0" reads as stage
        // 2, success, two shares expected, none missing.
        EXPECT_EQ(endSorted(h.events.lines()), (std::vector<std::string>{"1:1:-:-:0", "2:1:2:0:0", "5:0:-:-:6", "4:1:2:0:0"}));
    }
}

// A share that fails its checks is left out as if the client had not listed it, and counted once
// for the list; the client's other shares are taken up and the session stays.
TEST(DriveChannel, OddSharesAreLeftOutAndTheOthersMapped) {
    struct Case {
        const char* name;
        std::string odd;  // one or more share objects beside the valid "a"
        std::string event;
    };
    // Every object starts with a comma, and the case cuts the first one off because the message
    // already has a comma after "a". The list then holds "a" and s0 to s7, nine shares; eight are
    // kept and s7 is left out, which gives "18:0:9:1:0": nine listed, one missing.
    std::string eight;
    for (int i = 0; i < 8; ++i) eight += R"(,{"id":"s)" + std::to_string(i) + R"(","name":"n","readOnly":false})";
    const Case cases[] = {
        {"a name with a lone surrogate", R"({"id":"b","name":"\ud800","readOnly":false})", "18:0:2:1:0"},
        {"a name with a lone low half", R"({"id":"b","name":"caf\udce9","readOnly":false})", "18:0:2:1:0"},
        {"a reserved device name", R"({"id":"b","name":"CON","readOnly":false})", "18:0:2:1:0"},
        {"a colon in the name", R"({"id":"b","name":"a:b","readOnly":false})", "18:0:2:1:0"},
        {"an id of 33 characters", R"({"id":")" + std::string(33, 'i') + R"(","name":"x","readOnly":false})",
         "18:0:2:1:0"},
        {"an id with a lone surrogate", R"({"id":"\ud800","name":"x","readOnly":false})", "18:0:2:1:0"},
        {"read-only as text", R"({"id":"b","name":"x","readOnly":"no"})", "18:0:2:1:0"},
        {"no object", R"("b")", "18:0:2:1:0"},
        {"a repeated id", R"({"id":"a","name":"Other","readOnly":true})", "18:0:2:1:0"},
        {"beyond the eighth", eight.substr(1), "18:0:9:1:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.start();
        h.send(kReady);
        h.send(R"({"type":"drive.shares","shares":[{"id":"a","name":"Docs","readOnly":false},)" + c.odd + "]}");
        // Share "a" sorts before the other ids used here, so its entry opens the report in each
        // case and the same text can be awaited.
        ASSERT_TRUE(waitForSent(*h.link, R"({"id":"a","state":"mapped")"));
        const auto shares = h.redirection->shares();
        ASSERT_NE(shares.find("a"), shares.end());
        EXPECT_EQ(shares.at("a").name, "Docs");
        EXPECT_FALSE(shares.at("a").readOnly) << "the first of a repeated id is kept";
        // The case with nine shares keeps eight; in the others only "a" survives.
        EXPECT_EQ(shares.size(), c.event == "18:0:9:1:0" ? 8u : 1u);
        // The server's table must shrink with the list, so that a share left out is not served
        // either.
        EXPECT_EQ(h.server.load()->table().size(), shares.size());
        EXPECT_TRUE(h.hasEvent(c.event)) << ::testing::PrintToString(h.events.lines());
        // A bad share is told through the stage 18 event and does not make the message a refused
        // one.
        EXPECT_EQ(h.redirection->refusedMessages(), 0u);
        // A later whole list is taken as it stands.
        h.send(kTwoShares);
        // Several cases had "b" rejected before. A new list replaces the old one as a whole, so an
        // id that failed earlier is judged afresh and mapped here.
        ASSERT_TRUE(waitForSent(*h.link, R"("id":"b","state":"mapped")"));
        EXPECT_FALSE(h.redirection->ended());
        h.redirection->stop();
        EXPECT_TRUE(h.hasEvent("5:0:-:-:6"));
    }
}

TEST(DriveSession, TwoSharesMappedThroughWebClientThenTakenAway) {
    Harness h;
    h.start();
    h.send(kReady);
    h.send(kTwoShares);
    ASSERT_TRUE(waitForSent(*h.link, R"("id":"b","state":"mapped")"));
    // Exactly two reports for two shares: one when the list is taken up and one when the mapping
    // is done, each with the state of the whole list. A pending share has no letter yet.
    const auto texts = sentTexts(*h.link);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], R"({"type":"drive.mounted","shares":[{"id":"a","state":"pending"},{"id":"b","state":"pending"}]})");
    EXPECT_EQ(texts[1],
              R"({"type":"drive.mounted","shares":[{"id":"a","state":"mapped","letter":"D"},{"id":"b","state":"mapped","letter":"E"}]})");
    const auto shares = h.redirection->shares();
    // Tokens are made per share and are the keys of the server's table, so two shares with one
    // token would collide there.
    EXPECT_TRUE(isShareToken(shares.at("a").token));
    EXPECT_NE(shares.at("a").token, shares.at("b").token);
    ASSERT_NE(h.server.load(), nullptr);
    EXPECT_EQ(h.server.load()->table().size(), 2u);
    // The read-only flag has to reach the server's table as well as the redirection's own list.
    EXPECT_TRUE(h.server.load()->table().at(shares.at("b").token).readOnly);
    h.redirection->stop();
    EXPECT_EQ(endSorted(h.events.lines()), (std::vector<std::string>{"1:1:-:-:0", "2:1:2:0:0", "5:0:-:-:6", "4:1:2:0:0"}));
    // Both shares go through one map call and one unmap call. The sweep comes between prepare and
    // map even though no leftover is listed.
    EXPECT_EQ(h.log->callsCopy(), (std::vector<std::string>{"prepare", "sweep", "map:2", "unmap:2"}));
}

// A stop whose unmap leaves drives says so at stage 4 and keeps the Windows session for a sweep:
// the next session sweeps it whichever road it takes, and so does the next start of the service.
TEST(DriveSession, DrivesAStopLeavesAreToldAndSweptLater) {
    struct Case {
        const char* name;
        bool fsRoad;
    };
    for (const Case& c : {Case{"next session on the WebClient road", false}, Case{"next session on the WinFsp road", true}}) {
        SCOPED_TRACE(c.name);
        Harness h(true);
        h.mounter->unmapLeaves = 2;
        h.start();
        h.send(kReady);
        h.send(kTwoShares);
        ASSERT_TRUE(waitForSent(*h.link, R"("id":"b","state":"mapped")"));
        h.redirection->stop();
        EXPECT_EQ(endSorted(h.events.lines()),
                  (std::vector<std::string>{"1:1:-:-:0", "2:1:2:0:0", "5:0:-:-:6", "4:0:2:2:0"}));
        // The list holds the Windows session number, not the drives: two drives left in session 3
        // make one entry. The stored copy has to agree, as that is what a restarted service would
        // load.
        EXPECT_EQ(h.redirection->leftoverSessions(), (std::vector<std::uint32_t>{3}));
        EXPECT_EQ(*h.stored, (std::vector<std::uint32_t>{3}));

        // The second session's stop has to be clean, or it would put session 3 back on the list
        // and the checks for an empty list would fail.
        h.mounter->unmapLeaves = 0;
        {
            // Emptied under the log's lock, which other threads take to write, so the calls
            // checked below belong to the second session alone.
            std::lock_guard guard(h.log->lock);
            h.log->calls.clear();
            h.log->swept.clear();
        }
        // The link keeps the texts of the first session, whose last report already says "b" is
        // mapped. The wait below therefore asks for two more texts, the pending and the mapped
        // report of the new session.
        const std::size_t sentBefore = sentTexts(*h.link).size();
        h.start(c.fsRoad);
        // Awaited before any share is sent, which shows that the sweep comes from the start itself
        // and not from mapping.
        ASSERT_TRUE(h.calledAtLeast("sweep"));
        h.send(kReady);
        h.send(kTwoShares);
        ASSERT_TRUE(eventually([&] {
            const auto sent = sentTexts(*h.link);
            return sent.size() >= sentBefore + 2 && sent.back().find(R"("id":"b","state":"mapped")") != std::string::npos;
        }));
        h.redirection->stop();
        EXPECT_TRUE(h.redirection->leftoverSessions().empty());
        EXPECT_TRUE(h.stored->empty());
        std::vector<std::string> calls = h.log->callsCopy();
        // The stopping thread logs "sessionEnded" at no fixed place among the mapping thread's
        // calls, so it is taken out before the order is compared.
        calls.erase(std::remove(calls.begin(), calls.end(), "sessionEnded"), calls.end());
        EXPECT_EQ(calls.front(), "sweep");
        if (c.fsRoad) {
            // On this road the WebClient mounter is used for the sweep and nothing else: there is
            // no prepare, map or unmap.
            EXPECT_EQ(calls, (std::vector<std::string>{"sweep", "available", "mount:2", "unmount:2", "shutdown"}));
        }
    }
}

// The file systems a stop (or a withdrawal) could not take away are told as they are: the helper
// that did not confirm their unmounts is no success.
TEST(DriveSession, FileSystemsLeftBehindAreToldAsTheyAre) {
    // Share lists are whole lists, so naming only "a" withdraws "b".
    constexpr char kOneShare[] = R"({"type":"drive.shares","shares":[{"id":"a","name":"Docs","readOnly":false}]})";
    struct Case {
        const char* name;
        std::size_t leaves;
        bool withdraw;  // the client withdraws share b before the stop
        std::vector<std::string> takenAway;
    };
    // In the last case the withdrawal unmounts "b" and leaves it, giving "4:0:1:1:0"; the stop
    // then unmounts "a", the only one still listed, and leaves it too, giving the same line again.
    const Case cases[] = {
        {"all confirmed", 0, false, {"4:1:2:0:0"}},
        {"none confirmed", 2, false, {"4:0:2:2:0"}},
        {"a withdrawal not confirmed", 1, true, {"4:0:1:1:0", "4:0:1:1:0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(true);
        h.fs->unmountLeaves = c.leaves;
        ASSERT_TRUE(h.mapTwoShares(true));
        if (c.withdraw) {
            h.send(kOneShare);
            // The stop must not overtake the withdrawal: if it did, both file systems could be
            // taken away in one step and there would be one line instead of two.
            ASSERT_TRUE(h.calledAtLeast("unmount:1"));
        }
        h.redirection->stop();
        std::vector<std::string> takenAway;
        for (const std::string& line : h.events.lines())
            if (line.rfind("4:", 0) == 0) takenAway.push_back(line);
        EXPECT_EQ(takenAway, c.takenAway);
    }
}

// Drives a stop left are swept when the next stream session starts even without drives, on a
// thread of their own, and not while a drive session runs.
TEST(DriveSession, ASessionWithoutDrivesSweepsWhatAStopLeft) {
    Harness h;
    h.mounter->unmapLeaves = 2;
    ASSERT_TRUE(h.mapTwoShares());
    h.redirection->stop();
    ASSERT_EQ(h.redirection->leftoverSessions(), (std::vector<std::uint32_t>{3}));
    {
        std::lock_guard guard(h.log->lock);
        h.log->calls.clear();
        h.log->swept.clear();
    }
    h.mounter->unmapLeaves = 0;
    h.redirection->sweepLeftoversSoon();
    // The call returns without waiting for its sweep thread, so the emptied list is the sign that
    // the sweep is done.
    ASSERT_TRUE(eventually([&] { return h.redirection->leftoverSessions().empty(); })) << "nothing swept the drives";
    EXPECT_TRUE(h.stored->empty());
    {
        std::lock_guard guard(h.log->lock);
        EXPECT_EQ(h.log->swept, (std::vector<std::uint32_t>{3}));
    }
    // With nothing left, or with a drive session under way, it sweeps nothing.
    h.redirection->sweepLeftoversSoon();
    h.start();
    h.redirection->sweepLeftoversSoon();
    h.redirection->stop();
    // Still the one sweep from above. The stop has joined the session's threads, so nothing can
    // add to the list now. The guard is declared after the harness and so lets go of the lock
    // before the harness is torn down.
    std::lock_guard guard(h.log->lock);
    EXPECT_EQ(h.log->swept, (std::vector<std::uint32_t>{3}));
}

TEST(DriveSession, TheServiceStartSweepsWhatAnEarlierRunLeft) {
    struct Case {
        const char* name;
        bool sweepClean;
        std::vector<std::uint32_t> kept;
    };
    // A session leaves the list only when its sweep was clean; otherwise both stay listed for the
    // next try.
    const Case cases[] = {{"swept clean", true, {}}, {"still there", false, {3, 5}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(false, {3, 5}, c.sweepClean);
        // One sweep for each listed session, made by the constructor's thread before any drive
        // session exists.
        ASSERT_TRUE(h.calledAtLeast("sweep", 2));
        // The first session waits for that sweep; it then sweeps what is still listed.
        h.start();
        h.redirection->stop();
        {
            std::lock_guard guard(h.log->lock);
            // After clean sweeps the start finds an empty list and adds nothing. Otherwise it goes
            // through the same two again in the order they were noted: 3, 5, then 3, 5.
            EXPECT_EQ(h.log->swept, c.sweepClean ? (std::vector<std::uint32_t>{3, 5})
                                                 : (std::vector<std::uint32_t>{3, 5, 3, 5}));
        }
        EXPECT_EQ(*h.stored, c.kept);
        EXPECT_EQ(h.redirection->leftoverSessions(), c.kept);
    }
}

// Built without the harness because it needs another mounter; only the event sink of the native
// environment is replaced.
TEST(DriveSession, StandInMounterReportsEveryShareUnavailable) {
    auto link = std::make_shared<FakeLink::Shared>();
    EventLog events;
    RedirectionEnvironment environment = nativeRedirectionEnvironment();
    environment.events = events.sink();
    Redirection redirection(std::make_unique<FakeLink>(link), std::make_unique<UnavailableMounter>(), kRequestTimeoutMs,
                            nullptr, environment);
    redirection.start(Credentials{}, "s1", "wss://broker/drive", 3, false);
    deliverText(*link, kReady);
    deliverText(*link, kTwoShares);
    ASSERT_TRUE(waitForSent(*link, R"("state":"failed")"));
    EXPECT_EQ(sentTexts(*link).back(),
              R"({"type":"drive.mounted","shares":[{"id":"a","state":"failed","error":"drive_webclient_unavailable"},{"id":"b","state":"failed","error":"drive_webclient_unavailable"}]})");
    redirection.stop();
    // Nothing was mapped, so the stop has nothing to take away and writes no stage 4 line. The
    // order is therefore fixed and needs no sorting.
    EXPECT_EQ(events.lines(), (std::vector<std::string>{"1:1:-:-:0", "3:0:2:2:1", "5:0:-:-:6"}));
}

TEST(DriveSession, FileSystemUnavailableFallsBackToWebClient) {
    Harness h(true);
    // The file-system road is wanted but turned down, which gives "15:0:2:2:0" for both shares
    // before the WebClient road maps them.
    h.fs->availableAnswer = false;
    h.start(true);
    h.send(kReady);
    h.send(kTwoShares);
    ASSERT_TRUE(waitForSent(*h.link, R"("id":"b","state":"mapped")"));
    h.redirection->stop();
    EXPECT_EQ(endSorted(h.events.lines()),
              (std::vector<std::string>{"1:1:-:-:0", "15:0:2:2:0", "2:1:2:0:0", "5:0:-:-:6", "4:1:2:0:0"}));
    std::vector<std::string> calls = h.log->callsCopy();
    // The end reaches the fs mounter from the stopping thread, whenever the mapping thread leaves.
    const auto ended = std::find(calls.begin(), calls.end(), "sessionEnded");
    // Erasing at the end position would be undefined behaviour, so a missing call has to stop the
    // test here.
    ASSERT_NE(ended, calls.end());
    calls.erase(ended);
    // The file-system mounter is asked first, and WebClient is prepared only after the refusal.
    // The shutdown comes last even though nothing was mounted there.
    EXPECT_EQ(calls, (std::vector<std::string>{"available", "prepare", "sweep", "map:2", "unmap:2", "shutdown"}));
}

TEST(DriveSession, PartialFileSystemMountFallsBackForTheRest) {
    Harness h(true);
    // Indexes count from zero, so "a" mounts and "b" fails.
    h.fs->failIndexes = {1};
    h.start(true);
    h.send(kReady);
    h.send(kTwoShares);
    ASSERT_TRUE(waitForSent(*h.link, R"("id":"b","state":"mapped")"));
    EXPECT_EQ(sentTexts(*h.link).back(),
              R"({"type":"drive.mounted","shares":[{"id":"a","state":"mapped","letter":"P"},{"id":"b","state":"mapped","letter":"D"}]})");
    EXPECT_TRUE(h.redirection->shares().at("a").viaFs);
    EXPECT_FALSE(h.redirection->shares().at("b").viaFs);
    h.redirection->stop();
    // Stage 13 tells one missing of two, stage 14 the one share that moves over, and stage 2 then
    // counts both as mapped. Each mounter takes its own share away, hence two lines "4:1:1:0:0"
    // rather than one for two.
    EXPECT_EQ(endSorted(h.events.lines()), (std::vector<std::string>{"1:1:-:-:0", "13:0:2:1:2:31", "14:0:1:1:2:31", "2:1:2:0:0",
                                                          "5:0:-:-:6", "4:1:1:0:0", "4:1:1:0:0"}));
}

TEST(DriveSession, ShareWithdrawnWhileMappingIsUndone) {
    Harness h;
    // The gate is closed before the session starts, so the mapping thread is sure to be held
    // inside the map call.
    h.mounter->mapGate = std::make_shared<Gate>();
    h.mounter->mapGate->close();
    h.start();
    h.send(kReady);
    h.send(R"({"type":"drive.shares","shares":[{"id":"a","name":"Docs","readOnly":false}]})");
    // Only once the thread is inside the call is the withdrawal a change during mapping; sent
    // earlier, the share might never reach the mounter.
    ASSERT_TRUE(h.mounter->mapGate->waitEntered());
    h.send(R"({"type":"drive.shares","shares":[]})");
    // The list empties while the mapping thread is still held, so taking up a new share list does
    // not wait for the mounter.
    ASSERT_TRUE(eventually([&] { return h.redirection->shares().empty(); }));
    EXPECT_TRUE(h.server.load()->table().empty());
    h.mounter->mapGate->open();
    // The map call succeeds for a share nobody lists any more, so its drive has to be unmapped
    // again right away.
    ASSERT_TRUE(h.calledAtLeast("unmap:1"));
    ASSERT_TRUE(waitForSent(*h.link, R"({"type":"drive.mounted","shares":[]})"));
    h.redirection->stop();
    const auto lines = h.events.lines();
    // Undoing a mapping that was never reported as mapped writes no stage 4 line, neither at the
    // withdrawal nor at the stop.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("4:", 0) == 0; }), 0);
}

TEST(DriveSession, StopDuringALongMappingUndoesIt) {
    Harness h;
    h.mounter->mapGate = std::make_shared<Gate>();
    h.mounter->mapGate->close();
    h.start();
    h.send(kReady);
    h.send(kTwoShares);
    ASSERT_TRUE(h.mounter->mapGate->waitEntered());
    // The stop waits for the mapping thread, which stays held until the gate opens. Called on this
    // thread, it would never return to open the gate.
    auto stopped = std::async(std::launch::async, [&] { h.redirection->stop(); });
    // The end is written before the stop starts to wait. Opening the gate only after seeing it
    // fixes the order of the lines compared below.
    ASSERT_TRUE(h.hasEvent("5:0:-:-:6"));
    h.mounter->mapGate->open();
    stopped.get();
    // The mapping came too late to count, so both shares are told as missing at stage 3 and there
    // is no stage 2 or stage 4 line, although the drives were mapped and unmapped again.
    EXPECT_EQ(h.events.lines(), (std::vector<std::string>{"1:1:-:-:0", "5:0:-:-:6", "3:0:2:2:0"}));
    EXPECT_EQ(h.log->callsCopy(), (std::vector<std::string>{"prepare", "sweep", "map:2", "unmap:2"}));
    EXPECT_EQ(sentTexts(*h.link).size(), 1u);  // only the pending report
}

TEST(DriveSession, NoSharesLeavesWithoutUnmapping) {
    Harness h(true);
    h.start(true);
    h.send(kReady);
    ASSERT_TRUE(h.hasEvent("1:1:-:-:0"));
    h.redirection->stop();
    EXPECT_EQ(h.events.lines(), (std::vector<std::string>{"1:1:-:-:0", "5:0:-:-:6"}));
    std::vector<std::string> calls = h.log->callsCopy();
    // The two calls have no fixed order between them, so the list is sorted. It also shows that
    // the file-system mounter is not even asked whether it is available until there are shares.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"sessionEnded", "shutdown"}));
}

TEST(DriveSession, DriveOpenIdsBusyAndFailureCodes) {
    Harness h;
    h.mounter->openGate = std::make_shared<Gate>();
    h.mounter->openGate->close();
    // A text that is not one of the drive codes; the client must receive "drive_open_failed" in
    // its place.
    h.mounter->openAnswer = "shell said no";
    h.start();
    h.send(kReady);
    h.send(kTwoShares);
    ASSERT_TRUE(waitForSent(*h.link, R"("id":"b","state":"mapped")"));
    // Ids have to grow but may start anywhere and skip numbers: this test uses 5, 7, 8 and 9.
    h.send(R"({"type":"drive.open","id":5,"share":"a"})");
    ASSERT_TRUE(h.mounter->openGate->waitEntered());
    h.send(R"({"type":"drive.open","id":7,"share":"b"})");
    // Open 7 is answered while open 5 is still held in the mounter, so a second open is turned
    // away at once and not queued.
    ASSERT_TRUE(waitForSent(*h.link, R"({"type":"drive.opened","id":7,"share":"b","ok":false,"error":"drive_busy"})"));
    h.mounter->openGate->open();
    ASSERT_TRUE(waitForSent(*h.link, R"({"type":"drive.opened","id":5,"share":"a","ok":false,"error":"drive_open_failed"})"));
    h.send(R"({"type":"drive.open","id":8,"share":"zz"})");
    ASSERT_TRUE(waitForSent(*h.link, R"({"type":"drive.opened","id":8,"share":"zz","ok":false,"error":"drive_share_unknown"})"));
    EXPECT_FALSE(h.redirection->ended());
    // A repeated id is dropped alone: the next open is answered.
    h.send(R"({"type":"drive.open","id":8,"share":"a"})");
    // The repeated id 8 before it named a share that exists, so only its id could have it dropped.
    // Had it been taken up, an answer for share "a" or a busy reply could follow.
    h.send(R"({"type":"drive.open","id":9,"share":"zz"})");
    ASSERT_TRUE(waitForSent(*h.link, R"({"type":"drive.opened","id":9,"share":"zz","ok":false,"error":"drive_share_unknown"})"));
    // Only the repeated id counts as refused. The busy open and those for unknown shares got their
    // answers.
    EXPECT_EQ(h.redirection->refusedMessages(), 1u);
    EXPECT_FALSE(h.redirection->ended());
}

TEST(DriveSession, RelayDropFailsWaitingRequests) {
    Harness h;
    h.start();
    h.send(kReady);
    ASSERT_TRUE(h.hasEvent("1:1:-:-:0"));
    Request stat;
    stat.share = "a";
    // No shares were announced, and the request is sent all the same; the one text on the link is
    // this request, as no share report exists.
    std::future<Result> pending = h.redirection->backend()->call(stat);
    ASSERT_EQ(sentTexts(*h.link).size(), 1u);
    // A second fake around the same shared state plays the broker's side and closes the connection
    // that the redirection's own link is using.
    FakeLink(h.link).closeConnection();  // the broker drops the relay
    // The waiting caller is released with an error instead of being left until its timeout.
    EXPECT_EQ(pending.get().error, "drive_unavailable");
    ASSERT_TRUE(h.hasEvent("5:0:-:-:7"));
    h.redirection->stop();
}

// One file on the client whose name Windows cannot take costs neither the folder nor the
// session: the page comes back without it, and the next request is served.
TEST(DriveSession, ListedNamesWindowsCannotTakeKeepTheSession) {
    Harness h;
    h.start();
    h.send(kReady);
    ASSERT_TRUE(h.hasEvent("1:1:-:-:0"));
    Request list;
    list.op = Op::List;
    list.share = "a";
    std::future<Result> pending = h.redirection->backend()->call(list);
    ASSERT_EQ(sentTexts(*h.link).size(), 1u);
    std::string entries;
    // Names that are no Unicode come as lone surrogate escapes: a Latin-1 name, bytes that are no
    // UTF-8 at all, a lone high half.
    for (const char* name : {"a.txt", "meeting 10:30.txt", "a:b.txt", "CON", R"(caf\udce9.txt)", "q?.txt",
                             R"(bad\udcff\udcfe.txt)", "trailing.", R"(\ud800.txt)", "b.txt"})
        entries += std::string(entries.empty() ? "" : ",") + R"({"name":")" + name +
                   R"(","dir":false,"size":1,"modified":0,"created":0,"readOnly":false})";
    h.send(R"({"type":"drive.response","id":1,"ok":true,"entries":[)" + entries + "]}");
    const Result page = pending.get();
    ASSERT_EQ(page.error, "");
    ASSERT_EQ(page.entries.size(), 2u);
    EXPECT_EQ(page.entries[0].name, "a.txt");
    EXPECT_EQ(page.entries[1].name, "b.txt");
    // Ten names were listed; "a.txt" and "b.txt" stay in their order and the other eight are
    // counted as skipped, so the page tells how much is missing.
    EXPECT_EQ(page.skipped, 8u);
    Request stat;
    stat.share = "a";
    stat.path = "a.txt";
    pending = h.redirection->backend()->call(stat);
    // The second request of the session, hence id 2: numbering goes on after a page with skipped
    // names.
    h.send(R"({"type":"drive.response","id":2,"ok":true,"entry":{"name":"a.txt","dir":false,"size":1,"modified":0,"created":0,"readOnly":false}})");
    EXPECT_EQ(pending.get().error, "");
    EXPECT_FALSE(h.redirection->ended());
    h.redirection->stop();
    EXPECT_TRUE(h.hasEvent("5:0:-:-:6"));  // stopped, not failed
}

// A reply that names a pending request but does not fit it (lone surrogate escapes outside a listed
// name, a broken entry, a read answered in text, read data longer than asked or for a request
// that is no read) fails that request alone with "drive_unavailable"; the session and its other
// requests go on.
TEST(DriveSession, AReplyThatDoesNotFitFailsOnlyItsRequest) {
    struct Case {
        const char* name;
        Op op;
        std::string reply;
        // Defaults to a text reply, so only the last two cases have to say otherwise.
        bool binary = false;
    };
    // The members after the name, shared by the cases that need an otherwise valid entry, so that
    // each case breaks one thing only.
    const std::string entry = R"("dir":false,"size":1,"modified":0,"created":0,"readOnly":false)";
    std::string many;
    for (int i = 0; i < 257; ++i) many += std::string(i ? "," : "") + R"({"name":"f)" + std::to_string(i) + R"(",)" + entry + "}";
    // A next of 0 equals the cursor the list began at, so following it would fetch the same page
    // again. In the long read the payload "abcde" has five bytes where four were asked for; its
    // literal is split because a to e are hex digits that the escape before them would take in.
    const Case cases[] = {
        {"a stat reply's name", Op::Stat, R"({"type":"drive.response","id":1,"ok":true,"entry":{"name":"\ud800",)" + entry + "}}"},
        {"an error reply", Op::List, R"({"type":"drive.response","id":1,"ok":false,"error":"drive_io_failed\ud800"})"},
        {"a listed entry's member name", Op::List,
         R"({"type":"drive.response","id":1,"ok":true,"entries":[{"name":"a",)" + entry + R"(,"\ud800":1}]})"},
        {"a create reply's other member", Op::Create, R"({"type":"drive.response","id":1,"ok":true,"x":"\ud800"})"},
        {"a directory of size 1", Op::Stat,
         R"({"type":"drive.response","id":1,"ok":true,"entry":{"name":"x","dir":true,"size":1,"modified":0,"created":0,"readOnly":false}})"},
        {"an error code of the host", Op::Stat, R"({"type":"drive.response","id":1,"ok":false,"error":"drive_timeout"})"},
        {"no ok", Op::Stat, R"({"type":"drive.response","id":1})"},
        {"257 entries", Op::List, R"({"type":"drive.response","id":1,"ok":true,"entries":[)" + many + "]}"},
        {"a next at the cursor", Op::List, R"({"type":"drive.response","id":1,"ok":true,"entries":[],"next":0})"},
        {"a read answered in text", Op::Read, R"({"type":"drive.response","id":1,"ok":true})"},
        {"read data longer than asked", Op::Read, std::string("\x01\x01\x00\x00\x00" "abcde", 10), true},
        {"read data for a stat", Op::Stat, std::string("\x01\x01\x00\x00\x00", 5), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.start();
        h.send(kReady);
        h.send(kTwoShares);
        ASSERT_TRUE(waitForSent(*h.link, R"("id":"b","state":"mapped")"));
        Request request;
        request.op = c.op;
        request.share = "a";
        request.path = c.op == Op::List ? "" : "x";
        // Set for every operation but matters to the read cases, where it is the limit the reply
        // exceeds.
        request.length = 4;
        std::future<Result> pending = h.redirection->backend()->call(request);
        Request other;
        other.share = "b";
        other.path = "y";
        // Sent before the bad reply arrives, so two requests, ids 1 and 2, are pending when it is
        // handled.
        std::future<Result> second = h.redirection->backend()->call(other);
        if (c.binary)
            deliverBinary(*h.link, std::vector<std::uint8_t>(c.reply.begin(), c.reply.end()));
        else
            h.send(c.reply);
        // The caller gets the same code whatever was wrong with the reply. Even the client's
        // "drive_timeout" is not passed on.
        EXPECT_EQ(pending.get().error, "drive_unavailable");
        h.send(R"({"type":"drive.response","id":2,"ok":true,"entry":{"name":"y",)" + entry + "}}");
        const Result served = second.get();
        EXPECT_EQ(served.error, "");
        EXPECT_EQ(served.entry.name, "y");
        EXPECT_FALSE(h.redirection->ended());
        // A misfit that names a pending request is charged to that request and not counted as a
        // refused message.
        EXPECT_EQ(h.redirection->refusedMessages(), 0u);
        EXPECT_EQ(h.redirection->shares().size(), 2u);
        h.redirection->stop();
        EXPECT_TRUE(h.hasEvent("5:0:-:-:6")) << ::testing::PrintToString(h.events.lines());  // stopped, not failed
    }
}

TEST(DriveSession, RelayUrlOfAnotherBrokerEndsAtOnceWithoutThrowing) {
    Harness h;
    h.link->refuseUrl = true;
    EXPECT_NO_THROW(h.start());
    EXPECT_TRUE(h.redirection->ended());
    // An ended session still counts as running until a stop has cleaned it up, so ended() and
    // running() are both true here.
    EXPECT_TRUE(h.redirection->running());
    EXPECT_EQ(h.events.lines(), (std::vector<std::string>{"5:0:-:-:7"}));
    h.redirection->stop();
    EXPECT_FALSE(h.redirection->running());
}

TEST(DriveSession, HelperFailureIsTheFirstReason) {
    Harness h(true);
    h.start(true);
    h.send(kReady);
    ASSERT_TRUE(h.hasEvent("1:1:-:-:0"));
    // Calls the handler the redirection gave the mounter, as the helper's death would.
    h.fs->failureHandler();
    ASSERT_TRUE(h.ended());
    h.redirection->stop();
    // The failure is told at stage 16 and becomes the reason of the end. The stop that follows
    // neither adds a second end nor replaces 12 with 6.
    EXPECT_EQ(h.events.lines(), (std::vector<std::string>{"1:1:-:-:0", "16:0:-:-:0", "5:0:-:-:12"}));
    // The next session ends as stopped.
    h.start(true);
    h.redirection->stop();
    // The reason belongs to one session: the new one does not inherit 12 and ends with 6 like any
    // stopped session.
    EXPECT_EQ(h.events.lines().back(), "5:0:-:-:6");
}

// Each notice code reaches the client at most once per session, and only when its ready message
// asked for notices; the too-large file's event is written once either way, and nothing after the end.
TEST(DriveNotices, OncePerSessionAndOnlyWhenAsked) {
    const std::string tooLarge = R"({"type":"drive.notice","code":"drive_file_too_large"})";
    const std::string oldLimit = R"({"type":"drive.notice","code":"drive_webclient_old_limit"})";
    struct Case {
        const char* name;
        // A piece of JSON put into the ready message, with its leading comma; empty leaves the
        // message as it is.
        const char* notices;
        std::size_t sent;
    };
    const Case cases[] = {{"asked", R"(,"notices":true)", 1}, {"not asked", "", 0}, {"refused", R"(,"notices":false)", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.mounter->oldLimitAnswer = true;
        h.start();
        std::string ready = kReady;
        // Goes in before the closing brace, so the text ends in "notices":true} and stays one
        // valid object.
        ready.insert(ready.size() - 1, c.notices);
        h.send(ready);
        h.send(kTwoShares);
        ASSERT_TRUE(waitForSent(*h.link, R"("id":"b","state":"mapped")"));
        h.redirection->notice("drive_file_too_large", 12);
        h.redirection->notice("drive_file_too_large", 12);
        h.redirection->stop();  // the mapping thread, which tells the old limit, has then left
        // Sent after the session has ended, so it must reach neither the link nor the event log.
        h.redirection->notice("drive_file_too_large", 12);
        const auto texts = sentTexts(*h.link);
        EXPECT_EQ(static_cast<std::size_t>(std::count(texts.begin(), texts.end(), tooLarge)), c.sent);
        EXPECT_EQ(static_cast<std::size_t>(std::count(texts.begin(), texts.end(), oldLimit)), c.sent);
        const auto lines = h.events.lines();
        // One line from three calls: the second is a repeat and the third comes after the end. The
        // count is the same when the client did not ask, as the event does not depend on that.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "12:0:-:-:0"), 1);
    }
    // A new session may tell it again.
    Harness h;
    h.start();
    h.send(R"({"type":"drive.ready","protocol":"drive-v1","sessionId":"s1","limits":{"chunkBytes":262144,"maxInFlight":8},"notices":true})");
    ASSERT_TRUE(h.hasEvent("1:1:-:-:0"));
    for (int session = 0; session < 2; ++session) {
        h.redirection->notice("drive_file_too_large", 12);
        ASSERT_TRUE(waitForSent(*h.link, tooLarge));
        if (session == 0) {
            // A start while a session is running stops that one first, which clears the record of
            // notices already sent.
            h.start();
            h.send(R"({"type":"drive.ready","protocol":"drive-v1","sessionId":"s1","limits":{"chunkBytes":262144,"maxInFlight":8},"notices":true})");
            // The first session already wrote this line, so hasEvent would be satisfied too early;
            // the count of two shows that the second handshake was accepted.
            ASSERT_TRUE(eventually([&] {
                const auto l = h.events.lines();
                return std::count(l.begin(), l.end(), "1:1:-:-:0") == 2;
            }));
        }
    }
    const auto texts = sentTexts(*h.link);
    // One copy for each of the two sessions, on a link whose sent texts span both.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), tooLarge), 2);
}

}  // namespace
}  // namespace host::drive
