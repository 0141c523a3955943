/*
 * Drives the request table with a recording wire and a clock moved by hand, so the 65-second wait
 * for a slot takes no real time. The tests make calls, then feed in replies or close the table and
 * look at the futures. They name requests by number, relying on a new table giving out ids from 1
 * in call order. Where a call must block, it runs on its own thread, and the test goes on only
 * once the clock has counted a waiter.
 */
#include "drive/drive_request_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "drive/drive_testing.h"

namespace host::drive {
namespace {

using testing::ManualClock;

// The table's senders hold references to this, so it must outlive the table; the tests declare it
// first, and locals are destroyed in reverse order. The mutex is there because a ninth call sends
// from another thread.
struct Wire {
    std::mutex lock;
    std::vector<std::string> texts;
    std::vector<std::vector<std::uint8_t>> binaries;
    bool refuse = false;
};

std::unique_ptr<Requests> makeTable(Wire& wire, ManualClock& clock) {
    return std::make_unique<Requests>(
        [&wire](std::string text) {
            std::lock_guard guard(wire.lock);
            // A refused text is not recorded, so `texts` holds only what the wire accepted. The
            // binary sender ignores this flag.
            if (wire.refuse) return false;
            wire.texts.push_back(std::move(text));
            return true;
        },
        [&wire](std::vector<std::uint8_t> bytes) {
            std::lock_guard guard(wire.lock);
            wire.binaries.push_back(std::move(bytes));
            return true;
        },
        kRequestTimeoutMs, clock.clock());
}

Request stat(const std::string& path) {
    Request r;
    r.op = Op::Stat;
    r.share = "s";
    r.path = path;
    return r;
}

// The name is pasted in without escaping, so it must hold no quotes, backslashes or control
// characters.
std::string statReply(std::uint32_t id, const std::string& name) {
    return R"({"type":"drive.response","id":)" + std::to_string(id) + R"(,"ok":true,"entry":{"name":")" + name +
           R"(","dir":false,"size":3,"modified":1,"created":1,"readOnly":false}})";
}

// A zero wait polls the future without blocking and leaves its result to be read later.
bool driveRequestTableReady(std::future<Result>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

TEST(DriveRequestTable, NinthCallWaitsThenTimesOutWithoutAnId) {
    Wire wire;
    ManualClock clock;
    auto table = makeTable(wire, clock);
    std::vector<std::future<Result>> held;
    for (int i = 0; i < 8; ++i) held.push_back(table->call(stat("f" + std::to_string(i))));
    auto ninth = std::async(std::launch::async, [&] { return table->call(stat("late")); });
    // The ninth call must have fixed its deadline before the clock moves. Had it started after an
    // advance, its deadline would lie later and the steps below would not reach it.
    ASSERT_TRUE(clock.waitForWaiters(1));
    // One millisecond short of the 65000 limit; the 50 ms of real time below give a call that
    // wrongly gave up the chance to show it.
    clock.advance(64999);
    EXPECT_EQ(ninth.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock.advance(1);
    // The outer get() yields what call() returned, the inner one the result inside it.
    EXPECT_EQ(ninth.get().get().error, "drive_timeout");
    EXPECT_EQ(wire.texts.size(), 8u);
    // The next request after the refused one takes id 9: the refused one used none.
    ASSERT_TRUE(table->deliverResponse(parseControlJson(statReply(1, "f0"))));
    std::future<Result> next = table->call(stat("next"));
    EXPECT_NE(wire.texts.back().find(R"("id":9,)"), std::string::npos);
}

TEST(DriveRequestTable, WaiterGetsTheFreedSlot) {
    Wire wire;
    ManualClock clock;
    auto table = makeTable(wire, clock);
    std::vector<std::future<Result>> held;
    for (int i = 0; i < 8; ++i) held.push_back(table->call(stat("f")));
    auto ninth = std::async(std::launch::async, [&] { return table->call(stat("late")); });
    ASSERT_TRUE(clock.waitForWaiters(1));
    // Completing id 3 brings the pending count from 8 to 7, which lets the waiting call in under
    // id 9 with no move of the clock.
    ASSERT_TRUE(table->deliverResponse(parseControlJson(statReply(3, "c"))));
    std::future<Result> sent = ninth.get();
    // Read after ninth.get(), when the waiting call has surely taken its slot: seven old requests
    // and the new one.
    EXPECT_EQ(table->pendingCount(), 8u);
    ASSERT_TRUE(table->deliverResponse(parseControlJson(statReply(9, "late"))));
    EXPECT_EQ(sent.get().entry.name, "late");
}

TEST(DriveRequestTable, RepliesOutOfOrderReachTheirCallers) {
    Wire wire;
    ManualClock clock;
    auto table = makeTable(wire, clock);
    std::future<Result> a = table->call(stat("a"));
    std::future<Result> b = table->call(stat("b"));
    Request read;
    read.op = Op::Read;
    read.share = "s";
    read.path = "r";
    read.length = 4;
    // This call takes id 3, after the two stats; the frames below carry it in their second byte.
    std::future<Result> r = table->call(read);
    EXPECT_TRUE(table->deliverResponse(parseControlJson(statReply(2, "b"))));
    EXPECT_FALSE(table->deliverData({1, 3, 0, 0}));        // 4 bytes
    EXPECT_FALSE(table->deliverData({2, 3, 0, 0, 0, 'x'}));  // not read data
    EXPECT_FALSE(table->deliverData({1, 9, 0, 0, 0, 'x'}));  // no such request
    // Still accepted, since the three rejected frames completed nothing. Two bytes answer a read
    // of four: a short read is a valid result.
    EXPECT_TRUE(table->deliverData({1, 3, 0, 0, 0, 'x', 'y'}));
    EXPECT_FALSE(table->deliverResponse(parseControlJson(statReply(2, "b"))));  // no longer pending
    EXPECT_TRUE(table->deliverResponse(parseControlJson(statReply(1, "a"))));
    EXPECT_EQ(a.get().entry.name, "a");
    EXPECT_EQ(b.get().entry.name, "b");
    EXPECT_EQ(r.get().data, (std::vector<std::uint8_t>{'x', 'y'}));
}

// A reply that names a pending request but does not fit it completes that request alone, with
// "drive_unavailable", and frees its slot; the table's other requests are untouched.
TEST(DriveRequestTable, AReplyThatDoesNotFitFailsOnlyItsRequest) {
    // An empty `text` sends the case through deliverData, otherwise `data` is ignored.
    struct Case {
        const char* name;
        Op op;
        std::string text;                 // a "drive.response" for id 1, or
        std::vector<std::uint8_t> data;  // read data
    };
    // In the first row five data bytes follow the five-byte header while the request asks for 4.
    // In the second the length would fit, and the operation alone makes it fail.
    const Case cases[] = {
        {"read data longer than asked", Op::Read, "", {1, 1, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'}},
        {"read data for a stat", Op::Stat, "", {1, 1, 0, 0, 0}},
        {"a stat reply for a read", Op::Read, statReply(1, "r"), {}},
        {"a stat reply without an entry", Op::Stat, R"({"type":"drive.response","id":1,"ok":true})", {}},
        {"a code that is no client's", Op::Stat, R"({"type":"drive.response","id":1,"ok":false,"error":"nope"})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wire wire;
        ManualClock clock;
        auto table = makeTable(wire, clock);
        Request first = stat("r");
        // The stat helper serves only as a base here; the length set below matters just for the
        // read cases.
        first.op = c.op;
        first.length = 4;
        std::future<Result> failed = table->call(first);
        std::future<Result> other = table->call(stat("o"));
        if (c.text.empty())
            EXPECT_TRUE(table->deliverData(c.data));
        else
            EXPECT_TRUE(table->deliverResponse(parseControlJson(c.text)));
        // Checked before get(), which would block for ever on a request left pending.
        ASSERT_TRUE(driveRequestTableReady(failed));
        EXPECT_EQ(failed.get().error, "drive_unavailable");
        EXPECT_EQ(table->pendingCount(), 1u);
        EXPECT_FALSE(driveRequestTableReady(other));
        EXPECT_FALSE(table->deliverResponse(parseControlJson(statReply(1, "late")))) << "answered once";
        EXPECT_TRUE(table->deliverResponse(parseControlJson(statReply(2, "o"))));
        EXPECT_EQ(other.get().entry.name, "o");
    }
}

// Covers three kinds of caller: those with a pending record, one still waiting for a slot, and one
// that comes after the close.
TEST(DriveRequestTable, FailAllWakesEveryWaiterAndClosesForGood) {
    Wire wire;
    ManualClock clock;
    auto table = makeTable(wire, clock);
    std::vector<std::future<Result>> held;
    for (int i = 0; i < 8; ++i) held.push_back(table->call(stat("f")));
    auto waiting = std::async(std::launch::async, [&] { return table->call(stat("late")); });
    ASSERT_TRUE(clock.waitForWaiters(1));
    table->failAll();
    // This call never had a record, so its error comes from the closed check inside call(), not
    // from the loop that fails pending requests. The manual clock has not moved, so no time-out
    // can have woken it.
    EXPECT_EQ(waiting.get().get().error, "drive_unavailable");
    for (auto& f : held) {
        ASSERT_TRUE(driveRequestTableReady(f));
        EXPECT_EQ(f.get().error, "drive_unavailable");
    }
    std::future<Result> after = table->call(stat("after"));
    EXPECT_EQ(after.get().error, "drive_unavailable");
    EXPECT_EQ(table->pendingCount(), 0u);
}

TEST(DriveRequestTable, RefusedSendUsesItsIdAndFailsAtOnce) {
    Wire wire;
    ManualClock clock;
    auto table = makeTable(wire, clock);
    wire.refuse = true;
    // The refused request spends id 1, though nothing reaches the wire.
    EXPECT_EQ(table->call(stat("a")).get().error, "drive_unavailable");
    wire.refuse = false;
    std::future<Result> b = table->call(stat("b"));
    ASSERT_EQ(wire.texts.size(), 1u);
    EXPECT_NE(wire.texts[0].find(R"("id":2,)"), std::string::npos);
    // Only `b` is pending: the refused request gave its slot back.
    EXPECT_EQ(table->pendingCount(), 1u);
    Request write;
    write.op = Op::Write;
    write.share = "s";
    write.path = "w";
    std::future<Result> w = table->call(write);
    ASSERT_EQ(wire.binaries.size(), 1u);
    // Byte 0 is the kind of a write frame, byte 1 the low byte of its id, here 3. Text and binary
    // requests draw on the same run of ids.
    EXPECT_EQ(wire.binaries[0][0], 2);
    EXPECT_EQ(wire.binaries[0][1], 3);
    table.reset();  // destruction leaves every future ready
    EXPECT_EQ(w.get().error, "drive_unavailable");
}

}  // namespace
}  // namespace host::drive
