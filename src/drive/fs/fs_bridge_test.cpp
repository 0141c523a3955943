/*
 * Tests the bridge from both its ends at once: a scripted helper speaks real frames over in-memory
 * pipes, and a fake drive, sometimes behind the request table, answers what the bridge passes on.
 * A request goes from the helper's backend through its pipe to the bridge and the drive, and its
 * response returns through the other pipe to the helper's reader thread, which also records the
 * control texts. Drives that hold their answers and a clock moved by hand let a test choose the
 * order of events, so it has to wait until a request or a waiter has arrived before it releases or
 * advances anything. Each bridge has to be stopped and its input pipe closed before the scripted
 * helper goes, which the fixture does.
 */
#include "drive/fs/fs_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "drive/drive_testing.h"
#include "drive/fs/fs_testing.h"
#include "drive/fs/pipe_backend.h"
#include "drive/webdav/dav_testing.h"
#include "foundation/text/json.h"

namespace host::drive::fs {
namespace {

using drive::testing::ManualClock;
using drive::testing::eventually;
using testing::BytePipe;

// Two different texts in the form the bridge takes for a token, the prefix and 43 more characters;
// the mount test below shows that a text such as "short" is ignored instead.
const std::string kTokenA = "Zorvane-" + std::string(43, 'A');
const std::string kTokenB = "Zorvane-" + std::string(43, 'B');

// A drive whose answers the test releases by hand; every call is counted.
class HeldDrive : public Backend {
public:
    // Runs on several bridge workers at once. The future is taken while the lock is still held,
    // because another call may grow the vector and a release may erase the entry as soon as the
    // lock is free. Growth moves the earlier promises, which keeps them tied to the futures
    // already handed out.
    std::future<Result> call(Request request) override {
        std::lock_guard guard(lock_);
        held_.emplace_back(std::move(request), std::promise<Result>());
        ++calls_;
        return held_.back().second.get_future();
    }
    // Counts every call so far, released or not, so tests compare it with a running total: two
    // held calls and one later one make 3.
    std::size_t calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }
    // Answers the held request for `path` with a stat entry of that name.
    bool release(const std::string& path) {
        std::lock_guard guard(lock_);
        // Takes the oldest held request with that path, so two for the same path would be answered
        // in the order they came.
        for (auto it = held_.begin(); it != held_.end(); ++it)
            if (it->first.path == path) {
                Result result;
                result.entry.name = path;
                // The value is set before the entry is erased; a promise destroyed without one
                // would give its waiter a broken_promise exception.
                it->second.set_value(std::move(result));
                held_.erase(it);
                return true;
            }
        // False also means that the request has not reached the drive yet, so a caller that may be
        // early repeats the release until it succeeds.
        return false;
    }
    void releaseAll() {
        std::lock_guard guard(lock_);
        for (auto& [request, promise] : held_) promise.set_value(Result{});
        held_.clear();
    }

private:
    std::mutex lock_;
    std::vector<std::pair<Request, std::promise<Result>>> held_;
    std::size_t calls_ = 0;
};

// The helper's end of the pipes: a PipeBackend writing requests, a reader taking responses and
// recording the service's control texts; mounts are answered as the fields say.
struct HelperEnd {
    // The names give the direction: the bridge writes into toHelper and reads from fromHelper.
    BytePipe toHelper;
    BytePipe fromHelper;
    PipeBackend backend{[this](const std::vector<std::uint8_t>& bytes) { return fromHelper.write(bytes); }};
    // Guards controls, responses and mountLetter, which the reader thread and the test's thread
    // share; tests that change or inspect them directly take it too.
    std::mutex lock;
    std::vector<std::string> controls;
    std::map<std::uint32_t, std::string> responses;  // every response text by id
    std::string mountLetter = "E";  // empty: mounts are not answered
    std::thread reader;

    // The thread starts in the constructor's body, when every member it uses has been constructed.
    // Its loop runs until the bridge's side of the pipe is closed.
    HelperEnd() {
        reader = std::thread([this] {
            wire::Frame frame;
            while (wire::readFrame(toHelper.reader(), frame)) {
                if (frame.kind == wire::kResponse) {
                    {
                        // Recorded before the backend gets it, so responseTo also finds the
                        // answers to frames sent with raw, whose ids the backend did not give out.
                        std::lock_guard guard(lock);
                        responses[frame.id] = frame.text;
                    }
                    backend.deliverResponse(frame);
                    continue;
                }
                // The letter is copied in the same locked step that records the control text, so
                // the answer below is written to the pipe without holding the lock.
                std::string letter;
                {
                    std::lock_guard guard(lock);
                    controls.push_back(frame.text);
                    letter = mountLetter;
                }
                // A control text that is not JSON makes this throw in a thread that catches
                // nothing, which ends the whole test program.
                const Json message = parseControlJson(frame.text);
                const std::string token = jsonString(&jsonMember(&message, "token"));
                const std::string type = jsonString(&jsonMember(&message, "type"));
                // With an empty letter the mount stays unanswered, and the test sends the
                // "mounted" or "failed" event itself or lets the wait run out.
                if (type == "mount" && !letter.empty())
                    event(R"({"type":"mounted","token":")" + token + R"(","letter":")" + letter + R"("})");
                // Unmounts are confirmed whatever mountLetter says, so a test that silenced the
                // mounts can still unmount a share between its cases.
                if (type == "unmount") event(R"({"type":"unmounted","token":")" + token + R"("})");
            }
            // After the end of the pipe no response can arrive any more, so requests still pending
            // are ended here and do not leave a test waiting on their futures.
            backend.failAll();
        });
    }
    // Closing toHelper is what ends the reader's loop; the join would not return without it, and a
    // thread destroyed unjoined would terminate the program.
    ~HelperEnd() {
        toHelper.close();
        fromHelper.close();
        reader.join();
    }
    // Sends a control text exactly as given, so a test can also send letters, ids and tokens that
    // a real helper should not.
    void event(const std::string& text) { fromHelper.write(wire::encodeFrame(wire::controlFrame(text))); }
    // Goes round the backend and its own bookkeeping, for ids, texts and numbers of requests that
    // the backend would not send.
    void raw(const wire::Frame& frame) { fromHelper.write(wire::encodeFrame(frame)); }
    // Polls, since responses arrive on the reader's thread. When none comes in time the text stays
    // empty, so the caller's comparison fails instead of hanging.
    std::string responseTo(std::uint32_t id) {
        std::string text;
        eventually([&] {
            std::lock_guard guard(lock);
            auto found = responses.find(id);
            if (found == responses.end()) return false;
            text = found->second;
            return true;
        });
        return text;
    }
    // Compares the whole text, so the order of the JSON members matters, and looks at everything
    // recorded since the list was last cleared. An older equal text satisfies it as well.
    bool sawControl(const std::string& text) {
        return eventually([&] {
            std::lock_guard guard(lock);
            return std::find(controls.begin(), controls.end(), text) != controls.end();
        });
    }
    // The functions hold pointers into this object, so it has to outlive the bridge that gets
    // them. The bridge closing its input appears here as the end of toHelper.
    FsBridge::Pipes pipes() {
        return {fromHelper.reader(), [this](const std::vector<std::uint8_t>& b) { return toHelper.write(b); },
                [this] { toHelper.close(); }};
    }
};

// The name reaches the helper as "label" and the share id as "id" in the mount text, which the
// test of the dying helper compares in full.
MountRequest fsBridgeShare(const std::string& token, const std::string& id, bool readOnly = false) {
    MountRequest r;
    r.token = token;
    r.shareId = id;
    r.name = "Share";
    r.readOnly = readOnly;
    return r;
}

// Sets only what every operation needs; a test fills in the rest, such as data, length or the
// rename's target, on the returned request.
Request fsBridgeMake(Op op, const std::string& path, const std::string& shareId = "s1") {
    Request r;
    r.op = op;
    r.share = shareId;
    r.path = path;
    return r;
}

Result await(std::future<Result> f) { return testing::awaitResult(std::move(f)); }

// Checks nothing, so it can also build frames that parseRequest has to refuse, such as one with id
// 0.
wire::Frame requestFrame(std::uint32_t id, const std::string& text, std::vector<std::uint8_t> data = {}) {
    wire::Frame f;
    f.kind = wire::kRequest;
    f.id = id;
    f.text = text;
    f.data = std::move(data);
    return f;
}

TEST(DriveFsBridge, RequestChecks) {
    const std::vector<std::uint8_t> one(1, 7);
    const std::vector<std::uint8_t> chunk(262144, 7);
    struct Case {
        std::uint32_t id;
        std::string text;
        std::vector<std::uint8_t> data;
        bool ok;
    };
    // Most limits are tested as a pair, the last accepted value beside the first refused one: a
    // share id of 32 and 33 characters, a read of 262144 and 262145 bytes. For a write the end
    // counts, not the offset alone: one byte at 9007199254740990 ends at 9007199254740991 and
    // passes, while one byte at 9007199254740991 ends one past that and is refused.
    const Case cases[] = {
        {1, R"({"op":"stat","share":"s1"})", {}, true},
        {0, R"({"op":"stat","share":"s1","path":""})", {}, false},
        {1, R"({"op":"stat","share":"s1","path":""})", one, false},
        {1, R"({"op":"chmod","share":"s1","path":"a"})", {}, false},
        {1, R"({"op":"stat","share":")" + std::string(32, 'a') + R"(","path":""})", {}, true},
        {1, R"({"op":"stat","share":")" + std::string(33, 'a') + R"(","path":""})", {}, false},
        {1, R"({"op":"stat","share":"s.1","path":""})", {}, false},
        {1, R"({"op":"stat","share":"s1","path":"a/../b"})", {}, false},
        {1, R"({"op":"list","share":"s1","path":"","cursor":4294967295})", {}, true},
        {1, R"({"op":"list","share":"s1","path":"","cursor":4294967296})", {}, false},
        {1, R"({"op":"read","share":"s1","path":"f","offset":9007199254740991,"length":262144})", {}, true},
        {1, R"({"op":"read","share":"s1","path":"f","offset":9007199254740992,"length":1})", {}, false},
        {1, R"({"op":"read","share":"s1","path":"f","offset":0,"length":0})", {}, false},
        {1, R"({"op":"read","share":"s1","path":"f","offset":0,"length":262145})", {}, false},
        {1, R"({"op":"write","share":"s1","path":"f","offset":0,"truncate":true})", chunk, true},
        {1, R"({"op":"write","share":"s1","path":"f","offset":1,"truncate":true})", one, false},
        {1, R"({"op":"write","share":"s1","path":"f","offset":0,"truncate":false})", {}, false},
        {1, R"({"op":"write","share":"s1","path":"f","offset":9007199254740990,"truncate":false})", one, true},
        {1, R"({"op":"write","share":"s1","path":"f","offset":9007199254740991,"truncate":false})", one, false},
        {1, R"({"op":"write","share":"s1","path":"","offset":0,"truncate":false})", one, false},
        {1, R"({"op":"create","share":"s1","path":"d","dir":true,"truncate":true})", {}, false},
        {1, R"({"op":"create","share":"s1","path":"d","dir":true,"truncate":false})", {}, true},
        {1, R"({"op":"rename","share":"s1","path":"a","to":"a","replace":false})", {}, false},
        {1, R"({"op":"rename","share":"s1","path":"a","to":"b","replace":false})", {}, true},
        {1, R"({"op":"rename","share":"s1","path":"a","to":"b"})", {}, false},
        {1, R"({"op":"delete","share":"s1","path":""})", {}, false},
        {1, R"({"op":"touch","share":"s1","path":"f","modified":253402300799999})", {}, true},
        {1, R"({"op":"touch","share":"s1","path":"f","modified":253402300800000})", {}, false},
        {1, R"({"op":"setsize","share":"s1","path":"f","size":9007199254740991})", {}, true},
        {1, R"({"op":"setsize","share":"s1","path":"f","size":-1})", {}, false},
        {1, R"({"op":"flush","share":"s1","path":""})", {}, true},
        {1, "[1]", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Request request;
        EXPECT_EQ(wire::parseRequest(requestFrame(c.id, c.text, c.data), request), c.ok);
    }
    Request write;
    // Index 14 is the truncating write of the full chunk at offset 0. A case inserted above it
    // shifts the index, and the checks below would then look at another request.
    ASSERT_TRUE(wire::parseRequest(requestFrame(9, cases[14].text, chunk), write));
    EXPECT_EQ(write.op, Op::Write);
    EXPECT_TRUE(write.truncate);
    EXPECT_EQ(write.data.size(), chunk.size());
}

// Puts a bridge between a scripted helper and the given drive. The helper is declared first, so it
// is destroyed last and its pipes exist for as long as the bridge uses them.
struct BridgeFixture {
    HelperEnd helper;
    // Counts how often the bridge reports the end of its reader; atomic because the report need
    // not come on the test's thread.
    std::atomic<int> exits{0};
    std::unique_ptr<FsBridge> bridge;
    drive::testing::EventLog events;
    BridgeFixture(Backend& drive, std::size_t workers = kBridgeWorkers, WaitClock clock = steadyWaitClock(),
                  std::function<std::int64_t()> uploadClockMs = {}) {
        // Created in the body and not in an initializer, because the event log is declared after
        // the bridge and has to exist before its sink is taken.
        bridge = std::make_unique<FsBridge>(drive, helper.pipes(), [this] { ++exits; }, workers, std::move(clock),
                                            events.sink(), std::move(uploadClockMs));
    }
    // The helper leaves after "stop", which ends its output.
    ~BridgeFixture() {
        // Stopping comes first, so that the end of the pipe on the next line is an expected one
        // and is not counted in exits.
        bridge->stop();
        // Gives the bridge's reader the end of its input; the reset below joins that thread and
        // could otherwise wait for it without end.
        helper.fromHelper.close();
        // Done explicitly because the members go in reverse order: the event log would be
        // destroyed before the bridge that may still write to it.
        bridge.reset();
    }
};

TEST(DriveFsBridge, RequestsThroughTheTablePairByIdOutOfOrder) {
    HeldDrive drive;
    testing::TableClient client(drive);
    BridgeFixture f(client.table());
    ASSERT_EQ(f.bridge->mountShare(fsBridgeShare(kTokenA, "s1"), 25000).letter, "E");
    auto first = f.helper.backend.call(fsBridgeMake(Op::Stat, "first"));
    auto second = f.helper.backend.call(fsBridgeMake(Op::Stat, "second"));
    // Both requests have to be held before the second is released, otherwise the answers might not
    // cross and the pairing by id would go untested.
    ASSERT_TRUE(eventually([&] { return drive.calls() == 2; }));
    ASSERT_TRUE(drive.release("second"));
    const Result secondResult = await(std::move(second));
    EXPECT_EQ(secondResult.error, "");
    EXPECT_EQ(secondResult.entry.name, "second");
    EXPECT_EQ(f.helper.backend.pendingCount(), 1u) << "the first stays pending until its own answer";
    ASSERT_TRUE(drive.release("first"));
    EXPECT_EQ(await(std::move(first)).entry.name, "first");

    // The bridge refuses a share id it has not mounted by itself, so this request does not add to
    // the drive's count.
    const Result unknown = await(f.helper.backend.call(fsBridgeMake(Op::Stat, "", "other")));
    EXPECT_EQ(unknown.error, "drive_share_unknown");
    // Two frames that parseRequest refuses, one for its id 0 and one for a length one byte over
    // the limit.
    f.helper.raw(requestFrame(0, R"({"op":"stat","share":"s1","path":""})"));
    f.helper.raw(requestFrame(77, R"({"op":"read","share":"s1","path":"f","offset":0,"length":262145})"));
    // Travels behind the two refused frames in the same pipe, so its arrival at the drive shows
    // that the reader got past them and still works.
    auto after = f.helper.backend.call(fsBridgeMake(Op::Stat, "after"));
    ASSERT_TRUE(eventually([&] { return drive.calls() == 3; }));
    drive.release("after");
    EXPECT_EQ(await(std::move(after)).entry.name, "after");
    EXPECT_EQ(drive.calls(), 3u) << "refused frames never reach the client";
}

TEST(DriveFsBridge, ReadOnlyShareRefusesChangesInTheService) {
    webdav::testing::FakeDrive drive;
    drive.put("f", "abc");
    testing::TableClient client(drive);
    BridgeFixture f(client.table());
    // The true marks the share read-only from the mount on, before any setReadOnly.
    ASSERT_EQ(f.bridge->mountShare(fsBridgeShare(kTokenA, "s1", true), 25000).letter, "E");

    Request write = fsBridgeMake(Op::Write, "f");
    write.data = {'x'};
    Request rename = fsBridgeMake(Op::Rename, "f");
    rename.to = "g";
    Request touch = fsBridgeMake(Op::Touch, "f");
    touch.modified = 5;
    Request setsize = fsBridgeMake(Op::SetSize, "f");
    Request create = fsBridgeMake(Op::Create, "n");
    // Every operation that changes a share, each of which the bridge has to refuse by its own
    // state, without asking the drive.
    const Request changes[] = {write, rename, touch, setsize, create, fsBridgeMake(Op::Delete, "f")};
    for (const Request& change : changes) {
        SCOPED_TRACE(std::string(opName(change.op)));
        EXPECT_EQ(await(f.helper.backend.call(change)).error, "drive_read_only");
    }
    Request read = fsBridgeMake(Op::Read, "f");
    read.length = 3;
    const Result readResult = await(f.helper.backend.call(read));
    EXPECT_EQ(readResult.error, "");
    EXPECT_EQ(std::string(readResult.data.begin(), readResult.data.end()), "abc");
    for (Op op : drive.ops()) EXPECT_EQ(op, Op::Read) << "nothing that changes the share reached the client";

    // The switch applies to the next request, with no new mount. The one byte "x" written at
    // offset 0 without truncation turns "abc" into "xbc".
    f.bridge->setReadOnly(kTokenA, false);
    EXPECT_EQ(await(f.helper.backend.call(write)).error, "");
    EXPECT_EQ(drive.node("f")->bytes, "xbc");
    f.bridge->setReadOnly(kTokenA, true);
    EXPECT_EQ(await(f.helper.backend.call(write)).error, "drive_read_only");
    EXPECT_TRUE(f.helper.sawControl(R"({"type":"readOnly","token":")" + kTokenA + R"(","value":true})"));
}

// The helper deletes only at a cleanup, which Windows has already counted as done: a refusal,
// whether the client's or the bridge's own, is recorded in the service (stage 17 with its reason).
TEST(DriveFsBridge, ARefusedDeleteIsRecordedInTheService) {
    webdav::testing::FakeDrive drive;
    drive.put("kept", "k");
    drive.put("gone", "g");
    // Replaces the fake's handling of deletes: "kept" is denied and any other path is reported as
    // deleted.
    drive.answer(Op::Delete, [](const Request& r) {
        Result result;
        if (r.path == "kept") result.error = "drive_denied";
        return result;
    });
    testing::TableClient client(drive);
    BridgeFixture f(client.table());
    ASSERT_EQ(f.bridge->mountShare(fsBridgeShare(kTokenA, "s1"), 25000).letter, "E");
    // The scripted helper answers each mount with the same letter, so both shares report "E";
    // requests are told apart by share id and not by letter.
    ASSERT_EQ(f.bridge->mountShare(fsBridgeShare(kTokenB, "s2", true), 25000).letter, "E");
    EXPECT_EQ(await(f.helper.backend.call(fsBridgeMake(Op::Delete, "gone"))).error, "");
    EXPECT_EQ(await(f.helper.backend.call(fsBridgeMake(Op::Delete, "kept"))).error, "drive_denied");
    // Refused by the bridge itself, as s2 is read-only; the refusal has to be recorded like one
    // that came from the client.
    EXPECT_EQ(await(f.helper.backend.call(fsBridgeMake(Op::Delete, "x", "s2"))).error, "drive_read_only");
    // A failed request that is no delete, to show that it leaves no line in the log.
    EXPECT_EQ(await(f.helper.backend.call(fsBridgeMake(Op::Stat, "missing"))).error, "drive_not_found");
    const std::string denied = std::to_string(driveReasonNumber("drive_denied"));
    const std::string readOnly = std::to_string(driveReasonNumber("drive_read_only"));
    // Exactly two lines, in the order of the refusals, since each request was awaited before the
    // next was sent. The successful delete leaves none.
    EXPECT_EQ(f.events.lines(), (std::vector<std::string>{"17:0:-:-:" + denied, "17:0:-:-:" + readOnly}));
}

// The share root's names as the helper lists them, page by page (five pages at most).
std::vector<std::string> listedNames(BridgeFixture& f) {
    // Starts at cursor 0 and follows each page's next until a page has none, which marks the last
    // one. The limit on pages keeps a listing that never ends from hanging the test.
    std::vector<std::string> names;
    std::uint32_t cursor = 0;
    for (int page = 0; page < 5; ++page) {
        Request r = fsBridgeMake(Op::List, "");
        r.cursor = cursor;
        const Result result = await(f.helper.backend.call(std::move(r)));
        EXPECT_EQ(result.error, "");
        for (const Entry& e : result.entries) names.push_back(e.name);
        if (!result.next) break;
        cursor = *result.next;
    }
    return names;
}

// Names Windows cannot take on the client, and names that are no Unicode (a Latin-1 "caf\xe9.txt"
// and a lone surrogate, which the client sends as lone surrogate escapes), seen through the real
// table: the file system's pages come without them, other requests go on, and the service counts
// them once per listing, at its last page.
TEST(DriveFsBridge, NamesWindowsCannotTakeAreLeftOutAndCountedOncePerListing) {
    webdav::testing::FakeDrive drive;
    // Nine names, of which a.txt, b.txt and c.txt can be shown and the other six cannot.
    for (const char* name : {"a.txt", "meeting 10:30.txt", "CON", "caf\xED\xB3\xA9.txt", "b.txt", "q?.txt",
                             "trailing.", "\xED\xA0\x80.txt", "c.txt"})
        drive.put(name, "x");
    // Pages of three spread the nine names over several pages, so the counts have to be added up
    // across them.
    drive.pageSize(3);
    testing::TableClient client(drive);
    BridgeFixture f(client.table());
    ASSERT_EQ(f.bridge->mountShare(fsBridgeShare(kTokenA, "s1"), 25000).letter, "E");
    // The second listing has to give the same counts again, which holds only if the tally of the
    // first was dropped at its last page.
    for (int listing = 0; listing < 2; ++listing) {
        SCOPED_TRACE(listing);
        std::vector<std::string> names = listedNames(f);
        EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
        EXPECT_EQ(await(f.helper.backend.call(fsBridgeMake(Op::Stat, "a.txt"))).error, "");
    }
    EXPECT_TRUE(f.bridge->healthy());
    // Each line carries 9 names listed and 6 left out, once for each of the two listings; the
    // requests between them add nothing.
    EXPECT_EQ(f.events.lines(), (std::vector<std::string>{"18:0:9:6:0", "18:0:9:6:0"}));
}

// Upload temporaries of the WebDAV path in the client's folder are never shown by the file system
// either. A listing removes, after its last page, those that the listings have seen unchanged for
// the leftovers' age by this host's clock, whatever the client's clock says: a crash's leftover
// stamped an hour back or an hour ahead (a client clock ahead) goes once that age has passed here;
// another host's upload stamped 200 s back (a client clock behind) grows between the listings and
// stays until it stops growing; a name that only looks like one is the user's.
TEST(DriveFsBridge, UploadTemporariesAreHiddenAndRemovedOnceSeenUnchangedForTheAgeByThisHostsClock) {
    webdav::testing::FakeDrive drive;
    const std::int64_t clientNow = 1767000000000;
    const std::string old = ".zorvane-upload-" + std::string(32, '1') + ".tmp";
    const std::string ahead = ".zorvane-upload-" + std::string(32, '3') + ".tmp";
    const std::string growing = ".zorvane-upload-" + std::string(32, '2') + ".tmp";
    drive.put("a.txt", "x");
    drive.put(old, "a crash's", clientNow - 3600000);
    drive.put(ahead, "a crash's", clientNow + 3600000);
    drive.put(growing, "another host's", clientNow - 200000);
    // Has the prefix and the ending but not the 32 digits between them, so it has to stay visible
    // and be kept.
    drive.put(".zorvane-upload-mine.tmp", "the user's");
    drive.put("b.txt", "x");
    // With two names to a page the temporaries fall on different pages, so leftovers found early
    // have to be kept until the last page before they are deleted.
    drive.pageSize(2);
    // This host's clock reads as the client's does at the start; only its own passing counts.
    std::atomic<std::int64_t> now{clientNow};
    // The bridge gets the drive directly, without the request table, and reads the upload clock
    // from the test's variable; that is atomic because the bridge's threads read it while the test
    // sets it.
    BridgeFixture f(drive, kBridgeWorkers, steadyWaitClock(), [&] { return now.load(); });
    ASSERT_EQ(f.bridge->mountShare(fsBridgeShare(kTokenA, "s1"), 25000).letter, "E");
    // Collects every delete the drive was asked for, repeats included, so deleting a file twice
    // would show as a difference. Sorting makes the order of the deletes irrelevant.
    const auto deletes = [&] {
        std::vector<std::string> paths;
        for (const auto& seen : drive.seen())
            if (seen.op == Op::Delete) paths.push_back(seen.path);
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    struct Step {
        std::int64_t atMs;
        bool grows;                       // the other host writes on before this listing
        std::vector<std::string> deleted;  // every delete asked so far
    };
    const std::int64_t age = kUploadLeftoverAgeMs;
    // The age counts from the listing that first saw a file in its present state. The two crash
    // files are first seen at 0 and go at age. The growing one changes before the listing at age -
    // 1, so its count restarts there: at 2 * age - 2 it has been unchanged for age - 1 and stays,
    // and at 2 * age - 1 for exactly age and goes.
    const std::vector<Step> steps = {
        {clientNow, false, {}},
        {clientNow + age - 1, true, {}},
        {clientNow + age, false, {old, ahead}},
        {clientNow + 2 * age - 2, false, {old, ahead}},
        {clientNow + 2 * age - 1, false, {old, ahead, growing}},
    };
    std::string bytes = "another host's";
    for (const Step& step : steps) {
        SCOPED_TRACE(step.atMs - clientNow);
        now = step.atMs;
        // Each growth changes the content's length, and the first also moves the stamp from 200 s
        // back to 199 s back, still far from this host's idea of the file's age.
        if (step.grows) drive.put(growing, bytes += " and more", clientNow - 199000);
        std::vector<std::string> names = listedNames(f);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".zorvane-upload-mine.tmp", "a.txt", "b.txt"}));
        std::vector<std::string> expected = step.deleted;
        std::sort(expected.begin(), expected.end());
        // Polled because the listing's answer does not wait for the deletes that follow its last
        // page.
        EXPECT_TRUE(eventually([&] { return deletes() == expected; })) << ::testing::PrintToString(deletes());
    }
    EXPECT_FALSE(drive.node(old).has_value());
    EXPECT_FALSE(drive.node(ahead).has_value());
    EXPECT_TRUE(drive.node(".zorvane-upload-mine.tmp").has_value());
}

// A drive that lists one page of long names, too large for the helper's text bounds.
class HugePageDrive : public Backend {
public:
    std::future<Result> call(Request request) override {
        std::promise<Result> promise;
        Result result;
        if (request.op == Op::List) {
            // 600 names of more than 250 characters each make over 150000 characters of names in a
            // single page.
            for (int i = 0; i < 600; ++i) result.entries.push_back(Entry{std::string(250, 'a') + std::to_string(i)});
        } else {
            result.entry.name = "ok";
        }
        promise.set_value(std::move(result));
        return promise.get_future();
    }
};

TEST(DriveFsBridge, ResponseTooLargeForTheHelperFailsThatRequestOnly) {
    HugePageDrive drive;
    BridgeFixture f(drive);
    ASSERT_EQ(f.bridge->mountShare(fsBridgeShare(kTokenA, "s1"), 25000).letter, "E");
    // The page cannot be sent as it is, so the helper gets an error under the same id and its
    // request does not stay pending.
    EXPECT_EQ(await(f.helper.backend.call(fsBridgeMake(Op::List, ""))).error, "drive_io_failed");
    EXPECT_EQ(await(f.helper.backend.call(fsBridgeMake(Op::Stat, "x"))).entry.name, "ok")
        << "the helper's reader goes on";
    EXPECT_TRUE(f.bridge->healthy());
}

TEST(DriveFsBridge, QueueRefusesThe129thWaitingRequest) {
    HeldDrive drive;
    BridgeFixture f(drive);
    ASSERT_EQ(f.bridge->mountShare(fsBridgeShare(kTokenA, "s1"), 25000).letter, "E");
    // Raw frames: the helper's own limit of 128 pending would stop first.
    const std::uint32_t total = kBridgeWorkers + kMaxQueuedTasks;
    // With 12 workers and 128 waiting places the total is 140, so id 141 is the first without a
    // place.
    for (std::uint32_t id = 1; id <= total + 1; ++id) {
        f.helper.raw(requestFrame(id, R"({"op":"stat","share":"s1","path":"f)" + std::to_string(id) + R"("})"));
        // The first 12 requests have to occupy all the workers before more are sent. Otherwise
        // some of them could still be in the queue, and the limit would be reached before id 141.
        if (id == kBridgeWorkers) {
            ASSERT_TRUE(eventually([&] { return drive.calls() == kBridgeWorkers; }));
        }
    }
    // This answer comes while all the other 140 requests are still unanswered, so the refusal does
    // not wait for a worker.
    EXPECT_EQ(f.helper.responseTo(total + 1), R"({"error":"drive_busy"})");
    for (std::uint32_t id = 1; id <= total; ++id) {
        // Retried because a queued request reaches the drive only once a worker is free. Releasing
        // f1 lets f13 start, and as the queue is first in, first out, going up by id always finds
        // the next one.
        ASSERT_TRUE(eventually([&] { return drive.release("f" + std::to_string(id)); })) << id;
        EXPECT_EQ(f.helper.responseTo(id), R"({"ok":true,"entry":["f)" + std::to_string(id) + R"(",false,0,0,0,false]})");
    }
}

TEST(DriveFsBridge, MountEventsAndLetters) {
    HeldDrive drive;
    ManualClock clock;
    BridgeFixture f(drive, 2, clock.clock());
    {
        std::lock_guard guard(f.helper.lock);
        // Silences the helper's own answers to mounts, so that each case sends its event itself.
        f.helper.mountLetter.clear();
    }
    struct Case {
        std::string event;
        std::string letter;
        std::string error;
        std::uint32_t code;
    };
    const std::string t = kTokenA;
    // A letter counts only as a single capital that the bridge accepts: "C", "d", "DE" and an
    // empty one all end as drive_map_failed. A "failed" event keeps an error word the bridge
    // knows, along with its status, while "other" becomes drive_map_failed and the status -1.5
    // becomes 4294967295.
    const Case cases[] = {
        {R"({"type":"mounted","token":")" + t + R"(","letter":"Z"})", "Z", "", 0},
        {R"({"type":"mounted","token":")" + t + R"(","letter":"C"})", "", "drive_map_failed", 0},
        {R"({"type":"mounted","token":")" + t + R"(","letter":"d"})", "", "drive_map_failed", 0},
        {R"({"type":"mounted","token":")" + t + R"(","letter":"DE"})", "", "drive_map_failed", 0},
        {R"({"type":"mounted","token":")" + t + R"(","letter":""})", "", "drive_map_failed", 0},
        {R"({"type":"failed","token":")" + t + R"(","error":"drive_letter_unavailable","status":3221225486})", "",
         "drive_letter_unavailable", 3221225486u},
        {R"({"type":"failed","token":")" + t + R"(","error":"other","status":-1.5})", "", "drive_map_failed",
         4294967295u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        auto outcome = std::async(std::launch::async, [&] { return f.bridge->mountShare(fsBridgeShare(t, "s1"), 25000); });
        // The event may be sent only once mountShare is waiting, because before that the token
        // might not yet be known to the bridge.
        ASSERT_TRUE(clock.waitForWaiters(1));
        f.helper.event(c.event);
        const MountOutcome got = outcome.get();
        EXPECT_EQ(got.letter, c.letter);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.code, c.code);
        // Frees the token for the next case; after a failed mount there is nothing to unmount.
        if (!c.letter.empty()) f.bridge->unmountShare(t, 10000);
    }

    // No answer within 25 s: the share is forgotten and "unmount" is sent; a late "mounted" is
    // answered "unmount" again.
    auto timedOut = std::async(std::launch::async, [&] { return f.bridge->mountShare(fsBridgeShare(kTokenB, "s2"), 25000); });
    // The wait has to have begun before the clock moves. A deadline taken after the advance would
    // lie 25000 ms further on, and nothing would move the clock there.
    ASSERT_TRUE(clock.waitForWaiters(1));
    clock.advance(25000);
    EXPECT_EQ(timedOut.get().error, "drive_map_failed");
    const std::string unmountB = R"({"type":"unmount","token":")" + kTokenB + R"("})";
    EXPECT_TRUE(f.helper.sawControl(unmountB));
    {
        std::lock_guard guard(f.helper.lock);
        // Removes the first "unmount", so the check below can be met only by a second one.
        f.helper.controls.clear();
    }
    f.helper.event(R"({"type":"mounted","token":")" + kTokenB + R"(","letter":"F"})");
    EXPECT_TRUE(f.helper.sawControl(unmountB));
    // A "failed" for a token the bridge does not serve, and a "mounted" for a text that is no token,
    // change nothing and are not answered.
    f.helper.event(R"({"type":"mounted","token":"short","letter":"F"})");
    // Sent behind the "short" event in the same pipe: once waitReady returns, the bridge has
    // already dealt with that one.
    f.helper.event(R"({"type":"ready"})");
    EXPECT_EQ(f.bridge->waitReady(20000), "");
    std::lock_guard guard(f.helper.lock);
    // The single text is the repeated "unmount" for the late mount; neither "short" nor "ready"
    // was answered.
    EXPECT_EQ(f.helper.controls.size(), 1u);
}

TEST(DriveFsBridge, ReadyWaitAndUnavailable) {
    struct Case {
        std::string event;
        std::string result;
    };
    // The bridge does not pass the helper's own word on: any error text that is not empty becomes
    // winfsp_missing, and an empty or absent one drive_helper_failed.
    const Case cases[] = {
        {R"({"type":"ready"})", ""},
        {R"({"type":"unavailable","error":"winfsp_missing"})", "winfsp_missing"},
        {R"({"type":"unavailable","error":"anything"})", "winfsp_missing"},
        {R"({"type":"unavailable","error":""})", "drive_helper_failed"},
        {R"({"type":"unavailable"})", "drive_helper_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        // Each case gets its own bridge, so readiness or a failure learned in one cannot answer
        // the next.
        HeldDrive drive;
        BridgeFixture f(drive, 1);
        f.helper.event(c.event);
        EXPECT_EQ(f.bridge->waitReady(20000), c.result);
    }
    HeldDrive drive;
    ManualClock clock;
    BridgeFixture f(drive, 1, clock.clock());
    auto wait = std::async(std::launch::async, [&] { return f.bridge->waitReady(20000); });
    ASSERT_TRUE(clock.waitForWaiters(1));
    // Advancing by exactly the timeout is enough to end the wait, so the limit itself already
    // counts as expired.
    clock.advance(20000);
    EXPECT_EQ(wait.get(), "drive_helper_failed");
}

TEST(DriveFsBridge, OpenExchange) {
    HeldDrive drive;
    BridgeFixture f(drive, 1);
    ASSERT_EQ(f.bridge->mountShare(fsBridgeShare(kTokenA, "s1"), 25000).letter, "E");
    // Refused before anything is sent and without using up an id, as the next open still carries
    // id 1.
    EXPECT_EQ(f.bridge->openShare(kTokenB), "drive_share_unknown");

    auto open = std::async(std::launch::async, [&] { return f.bridge->openShare(kTokenA); });
    // Seeing the control text proves that the first open is pending, which is what makes the
    // second one below busy.
    ASSERT_TRUE(f.helper.sawControl(R"({"type":"open","token":")" + kTokenA + R"(","id":1})"));
    EXPECT_EQ(f.bridge->openShare(kTokenA), "drive_busy");
    const std::string t = kTokenA;
    // Three answers that must not end the open: one with an extra member, one with the wrong id
    // and one with an error word the bridge does not take here. Had any of them been accepted, the
    // result would be an empty text or drive_timeout.
    f.helper.event(R"({"type":"opened","id":1,"token":")" + t + R"(","error":"","x":1})");
    f.helper.event(R"({"type":"opened","id":2,"token":")" + t + R"(","error":""})");
    f.helper.event(R"({"type":"opened","id":1,"token":")" + t + R"(","error":"drive_timeout"})");
    f.helper.event(R"({"type":"opened","id":1,"token":")" + t + R"(","error":"drive_open_unavailable"})");
    EXPECT_EQ(open.get(), "drive_open_unavailable") << "only the matching answer ends the open";

    auto waiting = std::async(std::launch::async, [&] { return f.bridge->openShare(kTokenA); });
    // The id is 2, so the attempt refused as busy did not use one either.
    ASSERT_TRUE(f.helper.sawControl(R"({"type":"open","token":")" + kTokenA + R"(","id":2})"));
    // Ends the pending open with drive_open_unknown, since the helper may or may not have carried
    // it out. Later opens are refused as if the share were unknown, although it is still mounted.
    f.bridge->closeOpens();
    EXPECT_EQ(waiting.get(), "drive_open_unknown");
    EXPECT_EQ(f.bridge->openShare(kTokenA), "drive_share_unknown");
}

TEST(DriveFsBridge, DyingHelperEndsEveryWaitAndReportsOnce) {
    HeldDrive drive;
    BridgeFixture f(drive, 1);
    {
        std::lock_guard guard(f.helper.lock);
        f.helper.mountLetter.clear();
    }
    auto mount = std::async(std::launch::async, [&] { return f.bridge->mountShare(fsBridgeShare(kTokenA, "s1"), 25000); });
    auto ready = std::async(std::launch::async, [&] { return f.bridge->waitReady(20000); });
    // The mount has to be on its way before the pipe closes, so that its wait is ended by the
    // helper's death and not refused beforehand.
    ASSERT_TRUE(f.helper.sawControl(R"({"type":"mount","token":")" + kTokenA +
                                    R"(","id":"s1","label":"Share","readOnly":false})"));
    // To the bridge this is the helper process ending: its reader sees the end of the input, and
    // both waits have to return long before their timeouts.
    f.helper.fromHelper.close();
    EXPECT_EQ(mount.get().error, "drive_map_failed");
    EXPECT_EQ(ready.get(), "drive_helper_failed");
    EXPECT_TRUE(eventually([&] { return !f.bridge->healthy(); }));
    f.bridge->shutdown();
    // The second call has to do nothing. Since the first has joined the reader, the count of exits
    // below is final.
    f.bridge->shutdown();
    EXPECT_EQ(f.exits.load(), 1);

    // A response frame from the helper ends the reading the same way; after a stop nobody is told.
    HeldDrive other;
    BridgeFixture g(other, 1);
    // Closes the helper's input after sending "stop", so the frame tried next is refused and does
    // not reach the pipe.
    g.bridge->stop();
    EXPECT_FALSE(g.bridge->sendFrame(wire::controlFrame(R"({"type":"ping"})")));
    EXPECT_TRUE(g.helper.sawControl(R"({"type":"stop"})"));
    EXPECT_TRUE(eventually([&] { return g.helper.toHelper.closed(); }));
    // Responses go only from the service to the helper, so one arriving from the helper breaks the
    // protocol. It ends the reader although the pipe is still open, and that lets the shutdown
    // below join it.
    wire::Frame response;
    response.kind = wire::kResponse;
    g.helper.raw(response);
    g.bridge->shutdown();
    EXPECT_EQ(g.exits.load(), 0);
}

}  // namespace
}  // namespace host::drive::fs
