/*
 * Exercises the USB session core from both sides through a harness: tests hand it URBs with submit
 * and unlink, take the frames it sends to the client, feed answers back through deliver and read
 * the replies that result. A session has to be made ready and a device attached and imported
 * before URBs can move, so the fixtures do that first. takeFrames and takeReplies empty their
 * queues, while texts keeps growing, so a test drains the former and counts or looks at the end of
 * the latter. Timeouts are reached by advancing the harness clock and then calling tick. The later
 * tests use a game mouse, whose reads the core answers from polls of its own.
 */
#include "usb/usb_session_core.h"

#include <gtest/gtest.h>

#include "foundation/platform/thread_start_testing.h"
#include "foundation/text/text.h"
#include "usb/usb_game_mouse.h"
#include "usb/usb_testing.h"

namespace host::usb {
namespace {

using namespace testing;

// Copies id, device, endpoint and transfer type from the submit, because a return that differs in
// one of them is refused. The length is passed apart from the payload so that an OUT return can
// report bytes done with no data, and so that a test can make the two disagree.
Frame returnFor(const Frame& submit, std::int32_t status, std::vector<std::uint8_t> payload, std::uint32_t length) {
    Frame f;
    f.kind = kFrameReturn;
    f.device = submit.device;
    f.endpoint = submit.endpoint;
    f.transferType = submit.transferType;
    f.id = submit.id;
    f.length = length;
    f.status = status;
    f.payload = std::move(payload);
    return f;
}

// Goes through the encoded bytes, so each delivered frame passes the core's decoding as well as
// its checks.
UsbVerdict deliver(CoreHarness& h, const Frame& f) { return h.core().receiveFrame(encodeUsbFrame(f)); }

// Gives each test a ready session with one bulk device, number 7 on bus id 1-1. Number 7 is what
// submit and unlink take; the bus id is what an import takes.
class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        h.makeReady(readyMessage("session-1"));
        busId = h.attachAndImport(7, bulkDevice());
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // device that did not attach.
        ASSERT_EQ(busId, "1-1");
        // Clears the queue so that the first takeFrames of a test holds just what that test
        // caused.
        h.takeFrames();
    }
    CoreHarness h;
    std::string busId;
};

// An IN URB larger than one chunk is asked for piece by piece, the next piece only after the
// previous one has returned. 600000 bytes become 262144 + 262144 + 75712. In the second case the
// chunk of 262144 returns 1000 bytes, which ends the URB at 262144 + 1000 = 263144.
TEST_F(CoreTest, BulkInTravelsInChunksAndShortChunkEndsTheUrb) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> returned;  // actual length of each chunk's return
        std::vector<std::uint32_t> chunks;    // lengths the client is asked for
        std::uint32_t answered;
    };
    const Case cases[] = {
        {"whole", {262144, 262144, 75712}, {262144, 262144, 75712}, 600000},
        {"short second chunk", {262144, 1000}, {262144, 262144}, 263144},
    };
    std::uint32_t seqnum = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a seqnum of its own, 101 and then 102, by which its reply is recognised.
        ASSERT_TRUE(h.core().submit(7, submitUrb(++seqnum, 1, 1, 600000)));
        for (std::size_t i = 0; i < c.returned.size(); ++i) {
            auto frames = h.takeFrames();
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].kind, kFrameSubmit);
            // The URB names endpoint 1 and direction 1; the frame joins them into the USB endpoint
            // address, where bit 0x80 means IN.
            EXPECT_EQ(frames[0].endpoint, 0x81);
            EXPECT_EQ(frames[0].transferType, 2);
            EXPECT_EQ(frames[0].length, c.chunks[i]);
            // Fills each chunk with its own index, so the checks below can tell whether the pieces
            // were joined in order.
            ASSERT_EQ(deliver(h, returnFor(frames[0], 0, std::vector<std::uint8_t>(c.returned[i], static_cast<std::uint8_t>(i)),
                                           c.returned[i])),
                      UsbVerdict::Taken);
        }
        // In the short case 75712 bytes of the request were not asked for yet, and this shows that
        // they are not asked for later either.
        EXPECT_TRUE(h.takeFrames().empty());
        auto replies = h.takeReplies();
        ASSERT_EQ(replies.size(), 1u);
        const Reply r = readReply(replies[0]);
        EXPECT_EQ(r.command, kRetSubmit);
        EXPECT_EQ(r.seqnum, seqnum);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.actual, c.answered);
        EXPECT_EQ(r.data.size(), c.answered);
        EXPECT_EQ(r.data.front(), 0);
        // Offset 262144 is the first byte of the second chunk, so it holds 1 in both cases. The
        // last byte holds 2 for three chunks and 1 for two.
        EXPECT_EQ(r.data[262144], 1);
        EXPECT_EQ(r.data.back(), static_cast<std::uint8_t>(c.returned.size() - 1));
    }
    // Both counters must return to zero, or finished transfers would slowly use up the window that
    // later submits wait for.
    EXPECT_EQ(h.core().snapshot().framesInFlight, 0u);
    EXPECT_EQ(h.core().snapshot().bytesInFlight, 0u);
}

// An OUT URB is split in the same way, but here the data travels in the submit frames, and each
// return gives a byte count with an empty payload. The reply adds up the counts, 262144 + 37856 =
// 300000.
TEST_F(CoreTest, OutReplyCarriesTheBytesDoneAndNoData) {
    // The eight zero bytes fill the setup field, which has to be passed to reach the data
    // argument; a bulk transfer has no setup packet.
    ASSERT_TRUE(h.core().submit(7, submitUrb(5, 0, 1, 300000, std::vector<std::uint8_t>(8, 0),
                                             std::vector<std::uint8_t>(300000, 0xAB))));
    auto frames = h.takeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].endpoint, 0x01);
    EXPECT_EQ(frames[0].payload.size(), 262144u);
    ASSERT_EQ(deliver(h, returnFor(frames[0], 0, {}, 262144)), UsbVerdict::Taken);
    // The rest, 300000 - 262144 = 37856 bytes, is sent once the first chunk has been returned.
    frames = h.takeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload.size(), 300000u - 262144u);
    ASSERT_EQ(deliver(h, returnFor(frames[0], 0, {}, 300000 - 262144)), UsbVerdict::Taken);
    const Reply r = readReply(h.takeReplies().at(0));
    EXPECT_EQ(r.actual, 300000u);
    EXPECT_TRUE(r.data.empty());
}

// Some control requests are settled at the host from the descriptors given at attach, or stalled
// there with -32, and produce no frame. The device still sees none of them, which matters for set
// address: the client's own system has already given the device its address.
TEST_F(CoreTest, HostAnswersConfigurationDescriptorAndRefusesSetAddress) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> setup;
        std::uint32_t direction;
        std::int32_t status;
        std::vector<std::uint8_t> data;
    };
    // The blob starts with the 18-byte device descriptor and the configuration follows, so bytes
    // 18 to 26 are the nine-byte configuration header that a wLength of 9 asks for.
    const std::vector<std::uint8_t> raw = bulkDevice();
    const Case cases[] = {
        {"config wLength 9", setupPacket(0x80, 6, 0x0200, 0, 9), 1, 0, {raw.begin() + 18, raw.begin() + 27}},
        {"device wLength 18", setupPacket(0x80, 6, 0x0100, 0, 18), 1, 0, {raw.begin(), raw.begin() + 18}},
        {"set address", setupPacket(0x00, 5, 3, 0, 0), 0, -32, {}},
        {"test mode", setupPacket(0x00, 3, 2, 0, 0), 0, -32, {}},
        {"synch frame to endpoint", setupPacket(0x82, 12, 0, 1, 2), 1, -32, {}},
    };
    std::uint32_t seqnum = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // wLength sits in setup bytes 6 and 7, low byte first. The URB is given the same length,
        // so the two agree as they would in a real request.
        const std::int32_t length = c.setup[6] | (c.setup[7] << 8);
        // A stalled request is still a handled one: submit returns true and the refusal is found
        // in the reply's status.
        ASSERT_TRUE(h.core().submit(7, submitUrb(++seqnum, c.direction, 0, length, c.setup)));
        EXPECT_TRUE(h.takeFrames().empty()) << "answered at the host";
        const Reply r = readReply(h.takeReplies().at(0));
        EXPECT_EQ(r.seqnum, seqnum);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.data, c.data);
    }
}

// Covers both outcomes of an unlink: nothing left to cancel, which is answered at once, and a
// transfer that the client does not give back, which is answered when a three-second limit runs
// out.
TEST_F(CoreTest, UnlinkOfCompletedAndOfStuckUrbs) {
    // Completed: status 0 at once.
    Urb unlink;
    unlink.command = kCmdUnlink;
    unlink.seqnum = 50;
    unlink.unlinkSeqnum = 49;
    // No URB 49 is in flight, so there is nothing to wait for.
    ASSERT_TRUE(h.core().unlink(7, unlink));
    Reply r = readReply(h.takeReplies().at(0));
    EXPECT_EQ(r.command, kRetUnlink);
    EXPECT_EQ(r.status, 0);

    // In flight and never answered by the client: -104 after 3 s, and the late return writes nothing.
    ASSERT_TRUE(h.core().submit(7, submitUrb(60, 1, 1, 512)));
    // Kept for later: its id is compared with the unlink frame, and its late return is delivered
    // after the timeout.
    const Frame submit = h.takeFrames().at(0);
    unlink.seqnum = 61;
    unlink.unlinkSeqnum = 60;
    ASSERT_TRUE(h.core().unlink(7, unlink));
    const Frame unlinkFrame = h.takeFrames().at(0);
    EXPECT_EQ(unlinkFrame.kind, kFrameUnlink);
    // An unlink frame carries the id of the frame to cancel in its length field, since it has no
    // data to measure.
    EXPECT_EQ(unlinkFrame.length, submit.id);
    // Stops one millisecond before the limit and then steps onto it, which pins the timeout at
    // exactly 3000 ms. The tick is needed each time, as it is what looks at the clock.
    h.advanceMs(2999);
    h.core().tick();
    EXPECT_TRUE(h.takeReplies().empty());
    h.advanceMs(1);
    h.core().tick();
    r = readReply(h.takeReplies().at(0));
    EXPECT_EQ(r.command, kRetUnlink);
    EXPECT_EQ(r.seqnum, 61u);
    EXPECT_EQ(r.status, -104);
    // The return still matches a held transfer, so it is taken and not treated as a device error.
    // Windows already has its answer for this URB, so a second reply would name a seqnum it has
    // finished with.
    ASSERT_EQ(deliver(h, returnFor(submit, 0, std::vector<std::uint8_t>(512), 512)), UsbVerdict::Taken);
    EXPECT_TRUE(h.takeReplies().empty());
    // The transfer is out of the window once its late return has come.
    EXPECT_EQ(h.core().snapshot().framesInFlight, 0u);
}

// A client error reaches Windows with its status unchanged, however many there are, while the log
// stops at eight entries so that a failing device cannot flood it.
TEST_F(CoreTest, ClientErrorsPassOnAndOnlyEightAreLogged) {
    for (std::uint32_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(h.core().submit(7, submitUrb(200 + i, 1, 1, 64)));
        const Frame submit = h.takeFrames().at(0);
        // The tenth return uses another status, which shows that errors past the logging limit,
        // and errors of another value, are still passed on.
        ASSERT_EQ(deliver(h, returnFor(submit, i == 9 ? -104 : -32, {}, 0)), UsbVerdict::Taken);
        EXPECT_EQ(readReply(h.takeReplies().at(0)).status, i == 9 ? -104 : -32);
    }
    const auto logged = h.events(24);
    ASSERT_EQ(logged.size(), 8u);
    // The log holds the error without its sign, so -32 appears as 32.
    EXPECT_EQ(eventValue(logged[0], "error"), 32);
    // The low byte is the endpoint, 0x81, and the byte above it the transfer type, 2 for bulk.
    EXPECT_EQ(eventValue(logged[0], "expected"), 0x10000 + 2 * 256 + 0x81);
}

// submit returns false where the URB's connection has to end, and true where the URB was accepted,
// even if the answer is a stall.
TEST_F(CoreTest, UrbsThatBreakTheProtocolEndTheirConnection) {
    // Isochronous packets, lengths beyond 4 MiB and a duplicate seqnum end the connection.
    Urb iso = submitUrb(301, 1, 1, 64);
    iso.numberOfPackets = 3;
    EXPECT_FALSE(h.core().submit(7, iso));
    // 4194305 is 4 MiB plus one byte, the first length over the bound.
    EXPECT_FALSE(h.core().submit(7, submitUrb(302, 1, 1, 4194305)));
    // This URB stays unanswered, so its seqnum is still in use when the next line sends it again.
    ASSERT_TRUE(h.core().submit(7, submitUrb(303, 1, 1, 64)));
    EXPECT_FALSE(h.core().submit(7, submitUrb(303, 1, 1, 64)));
    // An endpoint the device does not have is stalled, not forwarded.
    h.takeFrames();
    // The queue was emptied just above because URB 303 had left a frame there; otherwise the check
    // below would not be about this URB.
    ASSERT_TRUE(h.core().submit(7, submitUrb(304, 1, 3, 64)));
    EXPECT_TRUE(h.takeFrames().empty());
}

// Compares whole texts and returns a count, so a test can tell a message sent once from one sent
// twice or not at all.
std::size_t countText(CoreHarness& h, const std::string& text) {
    std::size_t n = 0;
    for (const std::string& t : h.texts()) n += t == text;
    return n;
}

// A frame of the client that does not fit its device detaches that device alone: the other
// device's URB still completes, and the window holds nothing of the detached one.
TEST(UsbSessionCore, AnOddFrameDetachesOnlyItsDevice) {
    struct Case {
        const char* name;
        std::uint32_t direction;  // of device 7's URB in flight
        // Receives the submit frame really in flight and returns the answer to deliver, so each
        // case can spoil one property and leave the others right.
        std::function<Frame(const Frame& submit)> odd;
    };
    // The returned lambda runs after this one has finished, so it must capture length and payload
    // by value; references would dangle.
    const auto in = [](std::uint32_t length, std::size_t payload) {
        return [=](const Frame& s) { return returnFor(s, 0, std::vector<std::uint8_t>(payload), length); };
    };
    // Device 7's URB asks for 100 bytes. That makes 101 too long, and 99 bytes of payload with a
    // length of 100 a contradiction.
    const Case cases[] = {
        {"a return for a frame id not in flight", 1,
         [](const Frame& s) {
             Frame f = returnFor(s, 0, std::vector<std::uint8_t>(100), 100);
             f.id += 1000;
             return f;
         }},
        {"another endpoint", 1,
         [](const Frame& s) {
             Frame f = returnFor(s, 0, std::vector<std::uint8_t>(100), 100);
             f.endpoint = 0x82;
             return f;
         }},
        {"another transfer type", 1,
         [](const Frame& s) {
             Frame f = returnFor(s, 0, std::vector<std::uint8_t>(100), 100);
             f.transferType = 3;
             return f;
         }},
        {"an IN payload shorter than its length", 1, in(100, 99)},
        {"an IN length over the chunk", 1, in(101, 101)},
        {"an OUT return with a payload", 0, in(100, 100)},
        {"a kind only the host sends", 1,
         [](const Frame& s) {
             Frame f = s;
             f.id += 1000;
             return f;
         }},
        {"a kind of no frame", 1,
         [](const Frame& s) {
             Frame f = returnFor(s, 0, {}, 0);
             f.kind = 9;
             return f;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new harness, because the frame it delivers removes device 7.
        CoreHarness h;
        h.makeReady(readyMessage("session-1"));
        ASSERT_EQ(h.attachAndImport(7, bulkDevice()), "1-1");
        ASSERT_EQ(h.attachAndImport(8, bulkDevice()), "1-2");
        h.takeFrames();
        // An OUT URB has to bring its 100 bytes of data with it, an IN URB brings none.
        ASSERT_TRUE(h.core().submit(7, submitUrb(1, c.direction, 1, 100, std::vector<std::uint8_t>(8, 0),
                                                 std::vector<std::uint8_t>(c.direction == 0 ? 100 : 0, 1))));
        ASSERT_TRUE(h.core().submit(8, submitUrb(2, 1, 1, 64)));
        // The frames come in order of submission: sent[0] belongs to device 7 and sent[1] to
        // device 8.
        const std::vector<Frame> sent = h.takeFrames();
        ASSERT_EQ(sent.size(), 2u);

        // Refused means that this frame was turned down while the session continues; Ends would
        // stop the session.
        EXPECT_EQ(deliver(h, c.odd(sent[0])), UsbVerdict::Refused);
        EXPECT_EQ(countText(h, R"({"type":"usb.detach","device":7,"reason":"usb_device_error"})"), 1u);
        EXPECT_EQ(h.core().snapshot().devices, 1u);
        EXPECT_EQ(h.detachedPorts, 1) << "the detached device's port is released";
        // Its late return and Windows's unlink of its URB meet a device that is gone.
        EXPECT_EQ(deliver(h, returnFor(sent[0], 0, std::vector<std::uint8_t>(c.direction == 1 ? 100 : 0), 100)),
                  UsbVerdict::Taken);
        Urb unlink;
        unlink.command = kCmdUnlink;
        unlink.seqnum = 3;
        unlink.unlinkSeqnum = 1;
        // Starts as true so that an exception, which would leave it unassigned, also fails the
        // check after it.
        bool answered = true;
        EXPECT_NO_THROW(answered = h.core().unlink(7, unlink));
        EXPECT_FALSE(answered) << "the detached device's connection ends";

        // Device 8's transfer was in flight during the whole incident and must still complete with
        // its own data.
        EXPECT_EQ(deliver(h, returnFor(sent[1], 0, std::vector<std::uint8_t>(64, 5), 64)), UsbVerdict::Taken);
        const auto replies = h.takeReplies();
        // One reply also proves that neither the late return nor the unlink of device 7 wrote
        // anything.
        ASSERT_EQ(replies.size(), 1u) << "only device 8's URB is answered";
        const Reply r = readReply(replies[0]);
        EXPECT_EQ(r.seqnum, 2u);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.actual, 64u);
        EXPECT_EQ(h.core().snapshot().framesInFlight, 0u);
        EXPECT_EQ(h.core().snapshot().bytesInFlight, 0u);
        EXPECT_EQ(h.core().snapshot().devices, 1u);
    }
}

// A frame shorter than its header or longer than any frame is dropped, and every device stays.
TEST(UsbSessionCore, AFrameOutsideTheFrameSizesIsDropped) {
    // The header takes 24 bytes and the payload at most 262144. The sizes tried are therefore an
    // empty frame, a single byte, one byte less than a header and one byte more than the largest
    // frame.
    CoreHarness h;
    EXPECT_EQ(h.core().receiveFrame(std::vector<std::uint8_t>(24)), UsbVerdict::Ends) << "before usb.ready";
    h.makeReady(readyMessage("session-1"));
    ASSERT_EQ(h.attachAndImport(7, bulkDevice()), "1-1");
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{23}, std::size_t{24 + 262145}}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> frame(size, 0);
        // Names the attached device where the frame is long enough to hold the byte, so the test
        // shows that the device stays even when a dropped frame carries its number.
        if (size > 1) frame[1] = 7;
        EXPECT_EQ(h.core().receiveFrame(frame), UsbVerdict::Refused);
    }
    EXPECT_EQ(h.core().snapshot().devices, 1u);
    EXPECT_EQ(countText(h, R"({"type":"usb.detach","device":7,"reason":"usb_device_error"})"), 0u);
    // A full transfer afterwards shows that the device still works and is not merely still
    // counted.
    ASSERT_TRUE(h.core().submit(7, submitUrb(1, 1, 1, 64)));
    const Frame submit = h.takeFrames().at(0);
    EXPECT_EQ(deliver(h, returnFor(submit, 0, std::vector<std::uint8_t>(64), 64)), UsbVerdict::Taken);
    EXPECT_EQ(readReply(h.takeReplies().at(0)).actual, 64u);
}

// Each URB here is unlinked but not given back by the client, so nine transfers stay held. When
// their time runs out, Windows gets all nine unlink answers and the device is then given up as
// stuck.
TEST_F(CoreTest, NineHeldTransfersMakeTheDeviceStuck) {
    Urb unlink;
    unlink.command = kCmdUnlink;
    for (std::uint32_t i = 0; i < 9; ++i) {
        ASSERT_TRUE(h.core().submit(7, submitUrb(400 + i, 1, 1, 8)));
        // URBs use seqnums 400 to 408 and their unlinks 500 to 508, so that no two commands share
        // one.
        unlink.seqnum = 500 + i;
        unlink.unlinkSeqnum = 400 + i;
        ASSERT_TRUE(h.core().unlink(7, unlink));
    }
    h.advanceMs(3000);
    h.core().tick();
    // The answers must not get lost in the detach that the same tick causes.
    EXPECT_EQ(h.takeReplies().size(), 9u);
    bool detached = false;
    for (const std::string& t : h.texts())
        detached |= t == "{\"type\":\"usb.detach\",\"device\":7,\"reason\":\"usb_device_error\"}";
    EXPECT_TRUE(detached);
    EXPECT_EQ(h.core().snapshot().devices, 0u);
    // Detaching frees the held transfers too, though their returns did not arrive.
    EXPECT_EQ(h.core().snapshot().framesInFlight, 0u);
}

// One report of problem 10 is tolerated and the second, a second later, removes the device. A
// device that is only slow to start thus gets another chance.
TEST(UsbSessionCore, ProblemTenTwiceRemovesTheDevice) {
    CoreHarness h;
    h.makeReady(readyMessage("session-1"));
    // Set before the attach so that the first look at the device already finds the problem.
    h.deviceState = UsbVmState{1, 10};
    ASSERT_EQ(h.attachAndImport(3, bulkDevice()), "1-1");
    h.advanceMs(1000);
    h.core().tick();
    EXPECT_EQ(h.core().snapshot().devices, 1u);
    h.advanceMs(1000);
    h.core().tick();
    EXPECT_EQ(h.core().snapshot().devices, 0u);
    const auto logged = h.events(28);
    // One entry, although the problem was seen twice: the removal is logged, not each sighting.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(eventValue(logged[0], "error"), 10);
    EXPECT_EQ(h.detachedPorts, 1);
}

// Separates two kinds of refusal. A full session or a bad descriptor is answered with a rejection
// and the verdict Taken, while reusing the number of an attached device breaks the protocol and is
// Refused.
TEST(UsbSessionCore, AttachRulesAndLimits) {
    CoreHarness h;
    // The last two values allow 4 devices and 64 attaches, so the device limit is the one that is
    // met.
    h.makeReady(readyMessage("session-1", 262144, 1048576, 32, 4, 64));
    for (int n = 1; n <= 4; ++n) ASSERT_FALSE(h.attachAndImport(static_cast<std::uint8_t>(n), bulkDevice()).empty());
    // A fifth device is refused; its number holds nothing, so trying again meets the same limit.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Sent twice because a refused attach that kept its number would make the second attempt
        // fail for another reason, usb_attach_failed.
        ASSERT_EQ(h.core().attach(attachMessage(5, bulkDevice())), UsbVerdict::Taken);
        EXPECT_EQ(h.texts().back(), "{\"type\":\"usb.rejected\",\"device\":5,\"reason\":\"usb_limit_reached\"}");
    }
    // The number of a device attached now is refused.
    EXPECT_EQ(h.core().attach(attachMessage(4, bulkDevice())), UsbVerdict::Refused);
    EXPECT_EQ(h.texts().back(), "{\"type\":\"usb.rejected\",\"device\":4,\"reason\":\"usb_attach_failed\"}");
    // After one device leaves, a new number attaches.
    ASSERT_EQ(h.core().detach(Json(JsonObject{{"device", Json(2)}, {"reason", Json("usb_policy_changed")}})), UsbVerdict::Taken);
    EXPECT_EQ(h.events(14).size(), 1u);
    EXPECT_FALSE(h.attachAndImport(6, bulkDevice()).empty());

    // Descriptor text that decodes but breaks the layout is refused; its number holds nothing.
    std::vector<std::uint8_t> broken = bulkDevice();
    // One surplus byte at the end is enough to break the layout, since the lengths inside the
    // descriptors no longer add up to the size of the blob.
    broken.push_back(0);
    // Makes room first. With four devices attached, number 9 would be turned down for the limit
    // and the descriptor would not be what is tested.
    ASSERT_EQ(h.core().detach(Json(JsonObject{{"device", Json(3)}, {"reason", Json("usb_user_stopped")}})), UsbVerdict::Taken);
    ASSERT_EQ(h.core().attach(attachMessage(9, broken)), UsbVerdict::Taken);
    EXPECT_EQ(h.texts().back(), "{\"type\":\"usb.rejected\",\"device\":9,\"reason\":\"usb_descriptor_invalid\"}");
    EXPECT_FALSE(h.attachAndImport(9, bulkDevice()).empty());
    // A second import of the same bus id is refused.
    EXPECT_FALSE(h.core().importDevice("1-1", [](const std::vector<std::uint8_t>&) { return true; }, [] {}));
    // Bus id 9-9 belongs to no device, so there is nothing to import.
    EXPECT_FALSE(h.core().importDevice("9-9", [](const std::vector<std::uint8_t>&) { return true; }, [] {}));
}

// An attach that breaks the protocol is answered on its own where it names a device number, and
// dropped where it names none; the devices stay and the next attach works.
TEST(UsbSessionCore, AnOddAttachEndsOnlyItself) {
    struct Case {
        const char* name;
        Json message;
        const char* answer;  // empty: no answer
    };
    // The helper takes a number, so the wrong type and the missing field are produced by editing
    // the finished message.
    Json textNumber = attachMessage(5, bulkDevice());
    std::get<JsonObject>(textNumber)["device"] = Json("5");
    Json noSpeed = attachMessage(22, bulkDevice());
    std::get<JsonObject>(noSpeed).erase("speed");
    // A device number is a whole number from 1 to 255. With 0, 256, 2.5 or text there is no number
    // to address a rejection to, so those attaches get no answer.
    const Case cases[] = {
        {"speed super", attachMessage(20, bulkDevice(), "super"),
         R"({"type":"usb.rejected","device":20,"reason":"usb_descriptor_invalid"})"},
        {"speed High", attachMessage(21, bulkDevice(), "High"),
         R"({"type":"usb.rejected","device":21,"reason":"usb_descriptor_invalid"})"},
        {"no speed", noSpeed, R"({"type":"usb.rejected","device":22,"reason":"usb_descriptor_invalid"})"},
        {"the number of an attached device", attachMessage(1, bulkDevice()),
         R"({"type":"usb.rejected","device":1,"reason":"usb_attach_failed"})"},
        {"device 0", attachMessage(0, bulkDevice()), ""},
        {"device 256", attachMessage(256, bulkDevice()), ""},
        {"device 2.5", attachMessage(2.5, bulkDevice()), ""},
        {"device as text", textNumber, ""},
    };
    CoreHarness h;
    h.makeReady(readyMessage("session-1"));
    ASSERT_EQ(h.attachAndImport(1, bulkDevice()), "1-1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = h.texts().size();
        EXPECT_EQ(h.core().attach(c.message), UsbVerdict::Refused);
        const std::vector<std::string> texts = h.texts();
        // Comparing the count with the one taken before shows both that an answer came and that a
        // silent refusal stayed silent.
        ASSERT_EQ(texts.size(), before + (*c.answer ? 1 : 0));
        if (*c.answer) {
            EXPECT_EQ(texts.back(), c.answer);
        }
        EXPECT_EQ(h.core().snapshot().devices, 1u);
    }
    // The four are the three speed cases and the reused number; the four without a usable number
    // leave no entry here.
    EXPECT_EQ(h.events(11).size(), 4u) << "each answered refusal is logged";
    EXPECT_EQ(h.attachAndImport(2, bulkDevice()), "1-2") << "the next attach works";
    EXPECT_EQ(h.attachAndImport(20, bulkDevice()), "1-3") << "the number refused for its speed holds nothing";
    EXPECT_EQ(h.core().snapshot().devices, 3u);

    // maxAttaches devices attached at once: the limit's own reason, until one of them leaves.
    CoreHarness limited;
    // Allows 2 attaches while 4 devices would fit, so the refusal below can come only from
    // maxAttaches.
    limited.makeReady(readyMessage("session-1", 262144, 1048576, 32, 4, 2));
    ASSERT_EQ(limited.attachAndImport(1, bulkDevice()), "1-1");
    // A refused attach does not count towards the limit: after this one, a second device can still
    // attach.
    ASSERT_EQ(limited.core().attach(attachMessage(2, bulkDevice(), "super")), UsbVerdict::Refused);
    ASSERT_EQ(limited.attachAndImport(2, bulkDevice()), "1-2");
    EXPECT_EQ(limited.core().attach(attachMessage(3, bulkDevice())), UsbVerdict::Refused);
    EXPECT_EQ(limited.texts().back(), R"({"type":"usb.rejected","device":3,"reason":"usb_limit_reached"})");
    EXPECT_EQ(limited.core().snapshot().devices, 2u);
    ASSERT_EQ(limited.core().detach(Json(JsonObject{{"device", Json(1)}, {"reason", Json("usb_user_stopped")}})),
              UsbVerdict::Taken);
    // The slot of device 1 is free again, but its bus number is not handed out straight away: the
    // new device gets 1-3, not 1-1.
    EXPECT_EQ(limited.attachAndImport(3, bulkDevice()), "1-3");
}

// A board re-flashed or a phone changing its mode re-plugs again and again: each plug-in under
// the same number, or under each of the 255 numbers in turn, attaches, moves a URB and leaves,
// long past maxAttaches and past the 255 numbers, and the bus ids stay within 1-1 to 1-255.
TEST(UsbSessionCore, ReplugsNeverWearTheRedirectionOut) {
    // The plug counts are chosen to pass the limits: 300 and 600 are both more than the 254 bus
    // numbers left beside the device that stays, so numbers must be reused for the loop to finish.
    struct Case {
        const char* name;
        int plugs;
        bool sameNumber;
    };
    const Case cases[] = {{"one number", 300, true}, {"every number in turn", 600, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreHarness h;
        h.makeReady(readyMessage("session-1"));
        // A device that stays attached throughout keeps its bus number.
        ASSERT_EQ(h.attachAndImport(200, bulkDevice()), "1-1");
        for (int i = 0; i < c.plugs; ++i) {
            // The varying number is i % 255 + 1, so i = 0 gives 1, i = 254 gives 255 and i = 255
            // gives 1 again. Number 200 belongs to the device that stays, so i = 199 uses 201
            // instead.
            const auto number = static_cast<std::uint8_t>(c.sameNumber ? 7 : i % 255 + 1 == 200 ? 201 : i % 255 + 1);
            SCOPED_TRACE(i);
            const std::string busId = h.attachAndImport(number, bulkDevice());
            ASSERT_FALSE(busId.empty());
            // Skips the "1-" in front, leaving the number on the bus.
            const int onBus = std::stoi(busId.substr(2));
            // 1 is excluded because the device that stays holds it; being given it would mean that
            // two devices share a bus id.
            ASSERT_TRUE(onBus >= 2 && onBus <= 255) << busId;
            h.takeFrames();
            ASSERT_TRUE(h.core().submit(number, submitUrb(static_cast<std::uint32_t>(i + 1), 1, 1, 64)));
            const auto frames = h.takeFrames();
            ASSERT_EQ(frames.size(), 1u);
            ASSERT_EQ(deliver(h, returnFor(frames[0], 0, std::vector<std::uint8_t>(64, 1), 64)), UsbVerdict::Taken);
            ASSERT_EQ(h.takeReplies().size(), 1u);
            // Each device leaves before the next one arrives, so the two limits on attached
            // devices are not reached however long the loop runs.
            ASSERT_EQ(h.core().detach(Json(JsonObject{{"device", Json(number)}, {"reason", Json("usb_user_stopped")}})),
                      UsbVerdict::Taken);
        }
        EXPECT_EQ(h.core().snapshot().devices, 1u);
        // One released port for each plug: a port kept by mistake would run the supply out in a
        // long session.
        EXPECT_EQ(h.detachedPorts, c.plugs);
    }
}

// The frame id counter of a session of days wraps: it never hands out 0, and a transfer in
// flight across the wrap keeps its id and is answered.
TEST(UsbSessionCore, FrameIdsWrapPastTheirBound) {
    // The last argument starts the counter three steps below the wrap. The counter is raised
    // before use, so the first id is 0xFFFFFFFE.
    CoreHarness h({}, {true, ""}, 0xFFFFFFFDu);
    h.makeReady(readyMessage("session-1"));
    ASSERT_EQ(h.attachAndImport(1, bulkDevice()), "1-1");
    ASSERT_TRUE(h.core().submit(1, submitUrb(1, 1, 1, 64)));
    // Left unanswered while the counter wraps, so that an id from before the wrap is still in
    // flight after it.
    const auto held = h.takeFrames();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].id, 0xFFFFFFFEu);
    std::vector<std::uint32_t> ids;
    for (std::uint32_t seqnum = 2; seqnum < 6; ++seqnum) {
        ASSERT_TRUE(h.core().submit(1, submitUrb(seqnum, 1, 1, 64)));
        const auto frames = h.takeFrames();
        ASSERT_EQ(frames.size(), 1u);
        ids.push_back(frames[0].id);
        ASSERT_EQ(deliver(h, returnFor(frames[0], 0, std::vector<std::uint8_t>(64, 2), 64)), UsbVerdict::Taken);
        const auto replies = h.takeReplies();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(readReply(replies[0]).seqnum, seqnum);
    }
    // After 0xFFFFFFFF the counter would be 0, which is skipped, so the next id is 1.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0xFFFFFFFFu, 1, 2, 3}));
    // The held transfer is still found by its old id, and its reply goes to seqnum 1 and not to
    // one of the later URBs.
    ASSERT_EQ(deliver(h, returnFor(held[0], 0, std::vector<std::uint8_t>(64, 3), 64)), UsbVerdict::Taken);
    const auto replies = h.takeReplies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(readReply(replies[0]).seqnum, 1u);
    EXPECT_EQ(h.core().snapshot().framesInFlight, 0u);
}

// An attach can be turned down because the user was not granted the device's class or because the
// host could not be prepared. Neither is a fault of the client, so the verdict is Taken in every
// case and the reason is in the text.
TEST(UsbSessionCore, AttachRefusalsByPolicyGrantAndPreparation) {
    // A mass storage device, interface class 8, with one bulk endpoint in each direction. The
    // configuration is appended to the device descriptor, the layout an attach expects.
    const std::vector<std::uint8_t> storage = [] {
        auto d = deviceDescriptor(0x0781, 0x5567);
        const auto c = configuration({{8, 6, {{0x02, 2}, {0x81, 2}}}});
        d.insert(d.end(), c.begin(), c.end());
        return d;
    }();
    struct Case {
        const char* name;
        bool drives;
        const char* unavailable;  // the preparation's reason; empty: ready
        std::string reason;       // empty: attached
    };
    const Case cases[] = {
        {"storage without grant", false, "", "usb_class_not_granted"},
        {"storage with drives", true, "", ""},
        {"driver missing", true, "usb_driver_missing", "usb_driver_missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty reason means that the preparation succeeded, so its first character being the
        // terminator gives the ready flag.
        CoreHarness h(Grant{c.drives, false, false, false}, UsbPrepared{*c.unavailable == 0, c.unavailable});
        h.makeReady(readyMessage("session-1"));
        ASSERT_EQ(h.core().attach(attachMessage(1, storage)), UsbVerdict::Taken);
        if (c.reason.empty()) {
            // A permitted attach finishes on another thread, so it has to be waited for before the
            // devices are counted. The refusals below are answered before attach returns and can
            // be read at once.
            EXPECT_TRUE(h.waitAttached(1));
            EXPECT_EQ(h.core().snapshot().devices, 1u);
        } else {
            EXPECT_EQ(h.texts().back(), "{\"type\":\"usb.rejected\",\"device\":1,\"reason\":\"" + c.reason + "\"}");
        }
    }
}

TEST(UsbSessionCore, AttachFailureAndClose) {
    CoreHarness h;
    h.makeReady(readyMessage("session-1"));
    // Makes the attach itself fail after the core has accepted the request, which is why the
    // verdict is still Taken.
    h.attachResult = 0;
    ASSERT_EQ(h.core().attach(attachMessage(1, bulkDevice())), UsbVerdict::Taken);
    ASSERT_TRUE(h.waitAttached(1));
    // The attach thread records the failure before it tells the client.
    EXPECT_TRUE(h.waitText("{\"type\":\"usb.rejected\",\"device\":1,\"reason\":\"usb_attach_failed\"}"));
    h.attachResult = 4;
    for (int n = 2; n <= 4; ++n) ASSERT_FALSE(h.attachAndImport(static_cast<std::uint8_t>(n), bulkDevice()).empty());
    h.core().close();
    // Closing again must do nothing: the checks below find one log entry, one reset and each port
    // released once.
    h.core().close();
    const auto closed = h.events(20);
    ASSERT_EQ(closed.size(), 1u);
    // Three devices were attached at the close. Device 1 had failed, so it is neither counted here
    // nor among the released ports.
    EXPECT_EQ(eventValue(closed[0], "expected"), 3);
    EXPECT_EQ(h.resets, 1);
    EXPECT_EQ(h.detachedPorts, 3);
}

// Threads that cannot start (no thread or memory left) refuse their own step alone, answered: an
// attach's thread the device's attach (its number free again for the next attach), the
// preparation's thread every attach, with the redirection up and saying why.
TEST(UsbSessionCore, AThreadThatCannotStartRefusesOnlyItsStepWithItsAnswer) {
    {
        SCOPED_TRACE("attach thread");
        CoreHarness h;
        h.makeReady(readyMessage("session-1"));
        {
            // Refuses one thread start, and the inner block limits it to this attach so that the
            // later one gets its thread.
            host::testing::RefusedThreadStarts refused(ThreadRole::usbAttach, 1);
            ASSERT_EQ(h.core().attach(attachMessage(1, bulkDevice())), UsbVerdict::Taken);
            // Proves that the refusal was really used up; otherwise the test could pass without a
            // failed start.
            EXPECT_EQ(refused.left(), 0u);
        }
        // With no attach thread to report it, the rejection is sent before attach returns, so no
        // wait is needed.
        EXPECT_EQ(h.texts().back(), "{\"type\":\"usb.rejected\",\"device\":1,\"reason\":\"usb_attach_failed\"}");
        EXPECT_EQ(h.core().snapshot().devices, 0u);
        EXPECT_FALSE(h.attachAndImport(1, bulkDevice()).empty()) << "the same number attaches next time";
    }
    {
        SCOPED_TRACE("preparation thread");
        CoreHarness h;
        {
            // Must be in place before makeReady, because taking usb.ready is what starts the
            // preparation.
            host::testing::RefusedThreadStarts refused(ThreadRole::usbPreparation, 1);
            h.makeReady(readyMessage("session-1"));
            EXPECT_EQ(refused.left(), 0u);
        }
        EXPECT_TRUE(h.waitText("{\"type\":\"usb.status\",\"state\":\"unavailable\",\"reason\":\"usb_setup_failed\"}"));
        // The redirection stays up and answers each attach with the reason the preparation failed.
        ASSERT_EQ(h.core().attach(attachMessage(1, bulkDevice())), UsbVerdict::Taken);
        EXPECT_EQ(h.texts().back(), "{\"type\":\"usb.rejected\",\"device\":1,\"reason\":\"usb_setup_failed\"}");
    }
}

// Once usb.ready is taken a text that cannot be read, a second usb.ready or a usb.detach that
// names no device ends only itself; before it the handshake is strict.
TEST(UsbClientText, OnceReadyAnOddTextEndsOnlyItself) {
    struct Case {
        const char* name;
        bool ready;
        std::string text;
        UsbVerdict verdict;
    };
    // serializeJson takes a pointer, so the messages need names that outlive the call.
    const Json readyValue = readyMessage("session-1");
    const Json attachValue = attachMessage(5, bulkDevice());
    const std::string ready = serializeJson(&readyValue);
    const std::string attach = serializeJson(&attachValue);
    // The three verdicts divide the cases: Ends stops the session, Refused drops one text that is
    // malformed or out of place, and Taken includes harmless texts such as an unknown type, which
    // a newer client may send.
    const Case cases[] = {
        {"no JSON before usb.ready", false, "{", UsbVerdict::Ends},
        {"an attach before usb.ready", false, attach, UsbVerdict::Ends},
        {"usb.ready", false, ready, UsbVerdict::Taken},
        {"no JSON", true, "{", UsbVerdict::Refused},
        {"not a JSON object", true, "[1,2]", UsbVerdict::Taken},
        {"JSON and more", true, R"({"type":"usb.attach"} x)", UsbVerdict::Refused},
        {"a lone surrogate", true, R"({"type":"usb.detach","device":1,"reason":"\ud83d"})", UsbVerdict::Refused},
        {"a second usb.ready", true, ready, UsbVerdict::Refused},
        {"a usb.detach of device 0", true, R"({"type":"usb.detach","device":0,"reason":"usb_user_stopped"})",
         UsbVerdict::Refused},
        {"a usb.detach without a device", true, R"({"type":"usb.detach"})", UsbVerdict::Refused},
        {"a usb.detach of a device never attached", true, R"({"type":"usb.detach","device":9})", UsbVerdict::Taken},
        {"an unknown type", true, R"({"type":"usb.later"})", UsbVerdict::Taken},
        {"usb.error", true, R"({"type":"usb.error"})", UsbVerdict::Ends},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreHarness h;
        if (c.ready) h.makeReady(readyMessage("session-1"));
        const std::vector<std::uint8_t> bytes(c.text.begin(), c.text.end());
        EXPECT_EQ(handleUsbClientText(h.core(), bytes), c.verdict);
        // Bus id 1-1 for the new device also shows that none of the texts attached anything or
        // used up a number.
        if (c.ready && c.verdict != UsbVerdict::Ends) {
            EXPECT_EQ(h.attachAndImport(3, bulkDevice()), "1-1") << "the session goes on";
        }
    }
}

// Checks the limits a client may ask for. Each refused case with limits keeps the other values
// valid, so the named one is the cause; 4095 fails, for instance, while 4096 passes in the last
// case.
TEST(UsbSessionCore, ReadyChecksTheSessionAndTheLimits) {
    struct Case {
        const char* name;
        Json message;
        bool accepted;
    };
    const Case cases[] = {
        {"defaults", readyMessage("session-1"), true},
        {"other session", readyMessage("session-2"), false},
        {"maxUrbBytes 4095", readyMessage("session-1", 4095, 1048576), false},
        {"maxUrbBytes 262145", readyMessage("session-1", 262145, 1048576), false},
        {"window below maxUrb", readyMessage("session-1", 8192, 4096), false},
        {"window above 16 MiB", readyMessage("session-1", 8192, 16777217), false},
        {"maxInFlight 0", readyMessage("session-1", 8192, 8192, 0), false},
        {"maxInFlight 257", readyMessage("session-1", 8192, 8192, 257), false},
        {"maxDevices 17", readyMessage("session-1", 8192, 8192, 1, 17), false},
        {"maxAttaches 1025", readyMessage("session-1", 8192, 8192, 1, 1, 1025), false},
        {"fewest", readyMessage("session-1", 4096, 4096, 1, 1, 1), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new core for each case, since a core accepts usb.ready once.
        CoreHarness h;
        EXPECT_EQ(h.core().ready(c.message), c.accepted);
        if (c.accepted) {
            EXPECT_FALSE(h.core().ready(c.message)) << "a second usb.ready";
        }
    }
    CoreHarness h;
    Json fractional = readyMessage("session-1");
    // 2.5 lies within the allowed range for maxDevices, so it is refused for not being a whole
    // number.
    std::get<JsonObject>(std::get<JsonObject>(fractional)["limits"])["maxDevices"] = Json(2.5);
    EXPECT_FALSE(h.core().ready(fractional));
}

// A submit with no room in the window waits for a while and then returns false, which ends the
// connection, where it could otherwise wait for ever on a client that does not answer.
TEST(UsbSessionCore, WindowWaitTimesOutAndCanSubmitBounds) {
    CoreHarness h;
    // Chunks of at most 4096 bytes, a window of 8192 bytes and 2 frames in flight.
    h.makeReady(readyMessage("session-1", 4096, 8192, 2, 4, 64));
    ASSERT_EQ(h.attachAndImport(1, bulkDevice()), "1-1");
    // Two 4096-byte chunks fill the byte window exactly; the third waits and gives up.
    ASSERT_TRUE(h.core().submit(1, submitUrb(1, 1, 1, 4096)));
    ASSERT_TRUE(h.core().submit(1, submitUrb(2, 1, 1, 4096)));
    // One byte is enough to be over, as 4096 + 4096 already makes 8192; both allowed frames are
    // out as well.
    EXPECT_FALSE(h.core().submit(1, submitUrb(3, 1, 1, 1)));
    EXPECT_EQ(h.events(18).size(), 1u);
    // A control transfer above maxUrbBytes is answered -75 at the host.
    ASSERT_TRUE(h.core().submit(1, submitUrb(4, 1, 0, 8192, setupPacket(0xC0, 1, 0, 0, 8192))));
    EXPECT_EQ(readReply(h.takeReplies().at(0)).status, -75);
}

// ---- Game mouse ----

class MouseTest : public ::testing::Test {
protected:
    // The built-in mouse descriptors make the core serve this device itself: it keeps polls out at
    // the client and answers reads from their returns.
    void SetUp() override {
        h.makeReady(readyMessage("session-1"));
        ASSERT_EQ(h.attachAndImport(1, gameMouseDescriptorBlob()), "1-1");
    }
    // Takes the whole queue and keeps the submits, so unlink frames are lost here; a test that
    // counts those has to call takeFrames itself.
    std::vector<Frame> polls() {
        std::vector<Frame> out;
        for (Frame& f : h.takeFrames())
            if (f.kind == kFrameSubmit) out.push_back(std::move(f));
        return out;
    }
    // Builds the seven-byte report: buttons, then x and y as 16-bit values with the low byte
    // first, then two zero bytes. An x of 30000, 0x7530, becomes 0x30, 0x75, and a y of -7 becomes
    // 0xF9, 0xFF.
    static std::vector<std::uint8_t> report(std::uint8_t buttons, std::int16_t x, std::int16_t y = 0) {
        return {buttons, static_cast<std::uint8_t>(x & 0xFF), static_cast<std::uint8_t>((x >> 8) & 0xFF),
                static_cast<std::uint8_t>(y & 0xFF), static_cast<std::uint8_t>((y >> 8) & 0xFF), 0, 0};
    }
    // The length is fixed at 7, the one size accepted for a poll return.
    bool answerPoll(const Frame& poll, const std::vector<std::uint8_t>& r) {
        return deliver(h, returnFor(poll, 0, r, 7)) == UsbVerdict::Taken;
    }
    CoreHarness h;
};

TEST_F(MouseTest, ControlRequestsAnsweredFromTheBuiltInDescriptors) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> setup;
        std::int32_t status;
        std::size_t size;
    };
    // An answer is cut to wLength but not padded to it: the report descriptor has 79 bytes, so
    // asking for 200 gives 79 and asking for 8 gives 8.
    const Case cases[] = {
        {"report descriptor, wLength 200", setupPacket(0x81, 6, 0x2200, 0, 200), 0, 79},
        {"report descriptor, wLength 8", setupPacket(0x81, 6, 0x2200, 0, 8), 0, 8},
        {"string 0", setupPacket(0x80, 6, 0x0300, 0x0409, 255), 0, 4},
        {"string 4", setupPacket(0x80, 6, 0x0304, 0x0409, 255), -32, 0},
        {"HID descriptor", setupPacket(0x81, 6, 0x2100, 0, 9), 0, 9},
        {"GET_PROTOCOL", setupPacket(0xA1, 3, 0, 0, 1), 0, 1},
        {"feature report", setupPacket(0xA1, 1, 0x0300, 0, 7), -32, 0},
    };
    std::uint32_t seqnum = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int32_t length = c.setup[6] | (c.setup[7] << 8);
        ASSERT_TRUE(h.core().submit(1, submitUrb(++seqnum, 1, 0, length, c.setup)));
        const Reply r = readReply(h.takeReplies().at(0));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.data.size(), c.size);
    }
    // Control requests do not start the polling; it takes a read of the interrupt endpoint.
    EXPECT_TRUE(polls().empty());
    // The first 8 bytes of the report descriptor, and the language list.
    ASSERT_TRUE(h.core().submit(1, submitUrb(++seqnum, 1, 0, 8, setupPacket(0x81, 6, 0x2200, 0, 8))));
    EXPECT_EQ(readReply(h.takeReplies().at(0)).data,
              (std::vector<std::uint8_t>{0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01}));
}

TEST_F(MouseTest, ReadsPollsMergesAndStalls) {
    ASSERT_TRUE(h.core().submit(1, submitUrb(1, 1, 1, 7)));
    std::vector<Frame> outstanding = polls();
    // A single read puts 24 polls out at once, so reports keep coming without a round trip to the
    // client for each.
    ASSERT_EQ(outstanding.size(), 24u);
    // The first report answers the waiting read.
    ASSERT_TRUE(answerPoll(outstanding[0], report(0x01, 5)));
    Reply r = readReply(h.takeReplies().at(0));
    EXPECT_EQ(r.seqnum, 1u);
    EXPECT_EQ(r.data, report(0x01, 5));
    // GET_REPORT: the buttons and zero motion.
    ASSERT_TRUE(h.core().submit(1, submitUrb(2, 1, 0, 7, setupPacket(0xA1, 1, 0x0100, 0, 7))));
    EXPECT_EQ(readReply(h.takeReplies().at(0)).data, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0}));
    // Three +1 reports with no read waiting merge into +3; two of 30000 do not merge.
    ASSERT_TRUE(answerPoll(outstanding[1], report(0, 1)));
    ASSERT_TRUE(answerPoll(outstanding[2], report(0, 1)));
    ASSERT_TRUE(answerPoll(outstanding[3], report(0, 1)));
    ASSERT_TRUE(answerPoll(outstanding[4], report(2, 30000)));
    ASSERT_TRUE(answerPoll(outstanding[5], report(2, 30000)));
    std::vector<std::vector<std::uint8_t>> got;
    for (std::uint32_t s = 10; s < 13; ++s) {
        // Reports are already waiting, so each read is answered within submit, oldest report
        // first.
        ASSERT_TRUE(h.core().submit(1, submitUrb(s, 1, 1, 7)));
        got.push_back(readReply(h.takeReplies().at(0)).data);
    }
    EXPECT_EQ(got[0], report(0, 3));
    EXPECT_EQ(got[1], report(2, 30000));
    EXPECT_EQ(got[2], report(2, 30000));
}

// Stale motion is thrown away so the pointer does not jump, but the buttons are kept, since a lost
// press or release would leave a button in the wrong state.
TEST_F(MouseTest, OldReportsKeepOnlyTheirButtonsAndPollsStopAfterASecond) {
    ASSERT_TRUE(h.core().submit(1, submitUrb(1, 1, 1, 7)));
    std::vector<Frame> outstanding = polls();
    ASSERT_TRUE(answerPoll(outstanding[0], report(0, 9)));
    h.takeReplies();
    ASSERT_TRUE(answerPoll(outstanding[1], report(0x04, 100, -7)));
    h.advanceMs(500);
    // A read may ask for more than a report holds: 8 bytes are requested and 7 come back.
    ASSERT_TRUE(h.core().submit(1, submitUrb(2, 1, 1, 8)));
    EXPECT_EQ(readReply(h.takeReplies().at(0)).data, (std::vector<std::uint8_t>{0x04, 0, 0, 0, 0, 0, 0}));
    polls();
    // No read for a second: one unlink frame per outstanding poll; the next read polls again.
    h.advanceMs(1000);
    h.core().tick();
    std::size_t unlinks = 0;
    // Reads the raw queue because polls() would drop the unlink frames counted here.
    for (const Frame& f : h.takeFrames()) unlinks += f.kind == kFrameUnlink;
    EXPECT_EQ(unlinks, 24u);
    // The read itself is accepted and waits. Cancelled polls keep their place in the window until
    // the client returns them, so no new poll can go out yet.
    ASSERT_TRUE(h.core().submit(1, submitUrb(3, 1, 1, 7)));
    EXPECT_TRUE(polls().empty()) << "the window still holds the 24 cancelled polls";
}

TEST_F(MouseTest, TheThirtyThirdReadIsStalledAndAWrongPollReturnDetachesTheMouse) {
    // With frames refused no poll reaches the client, so nothing can answer the reads and they
    // pile up.
    h.refuseFrames = true;
    ASSERT_TRUE(h.core().submit(1, submitUrb(1, 1, 1, 7)));
    EXPECT_FALSE(h.core().submit(1, submitUrb(1, 1, 1, 7))) << "a seqnum already pending";
    // Together with the first one this makes 32 waiting reads, the most that are kept.
    for (std::uint32_t s = 2; s <= 32; ++s) ASSERT_TRUE(h.core().submit(1, submitUrb(s, 1, 1, 7)));
    EXPECT_TRUE(h.takeReplies().empty());
    // One read too many is stalled with -32 but does not end the connection, unlike the repeated
    // seqnum above.
    ASSERT_TRUE(h.core().submit(1, submitUrb(33, 1, 1, 7)));
    EXPECT_EQ(readReply(h.takeReplies().at(0)).status, -32);
    // Short reads and OUT transfers are stalled too.
    ASSERT_TRUE(h.core().submit(1, submitUrb(40, 1, 1, 6)));
    EXPECT_EQ(readReply(h.takeReplies().at(0)).status, -32);
    h.refuseFrames = false;
    // The tick sends the polls that were held back, for the sake of the reads still waiting.
    h.core().tick();
    std::vector<Frame> outstanding = polls();
    ASSERT_FALSE(outstanding.empty());
    // Length and payload agree here, so the frame is refused for its size alone.
    Frame wrong = returnFor(outstanding[0], 0, std::vector<std::uint8_t>(6), 6);
    EXPECT_EQ(deliver(h, wrong), UsbVerdict::Refused);
    EXPECT_EQ(countText(h, R"({"type":"usb.detach","device":1,"reason":"usb_device_error"})"), 1u);
    EXPECT_EQ(h.core().snapshot().devices, 0u);
    EXPECT_EQ(h.core().snapshot().framesInFlight, 0u) << "the mouse's polls leave the window with it";
    EXPECT_EQ(h.core().snapshot().bytesInFlight, 0u);
    EXPECT_EQ(deliver(h, returnFor(outstanding[1], 0, std::vector<std::uint8_t>(7), 7)), UsbVerdict::Taken)
        << "a late poll return of the detached mouse";
}

// Each wrong poll return detaches the mouse, and a second device goes on.
TEST(UsbSessionCore, AWrongPollReturnDetachesOnlyTheMouse) {
    // A correct poll return has status 0, a length and payload of 7, endpoint 0x81 and type 3.
    // Each case departs from that in one respect.
    struct Case {
        const char* name;
        std::int32_t status;
        std::uint32_t length;
        std::size_t payload;
        std::uint8_t endpoint;
        std::uint8_t type;
    };
    const Case cases[] = {
        {"six bytes", 0, 6, 6, 0x81, 3},
        {"eight bytes", 0, 8, 8, 0x81, 3},
        {"a length of seven and no report", 0, 7, 0, 0x81, 3},
        {"a failure with data", -32, 7, 7, 0x81, 3},
        {"another endpoint", 0, 7, 7, 0x82, 3},
        {"a bulk return", 0, 7, 7, 0x81, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreHarness h;
        h.makeReady(readyMessage("session-1"));
        ASSERT_EQ(h.attachAndImport(1, gameMouseDescriptorBlob()), "1-1");
        ASSERT_EQ(h.attachAndImport(2, bulkDevice()), "1-2");
        ASSERT_TRUE(h.core().submit(1, submitUrb(1, 1, 1, 7)));
        std::vector<Frame> polls = h.takeFrames();
        ASSERT_FALSE(polls.empty());
        Frame wrong = returnFor(polls[0], c.status, std::vector<std::uint8_t>(c.payload), c.length);
        // Overwritten after the copy because returnFor takes both fields from the poll itself.
        wrong.endpoint = c.endpoint;
        wrong.transferType = c.type;
        EXPECT_EQ(deliver(h, wrong), UsbVerdict::Refused);
        EXPECT_EQ(countText(h, R"({"type":"usb.detach","device":1,"reason":"usb_device_error"})"), 1u);
        EXPECT_EQ(h.core().snapshot().framesInFlight, 0u);
        // Submitted after the mouse is gone, so this checks that new work for the other device
        // still goes through.
        ASSERT_TRUE(h.core().submit(2, submitUrb(2, 1, 1, 64)));
        const Frame submit = h.takeFrames().at(0);
        EXPECT_EQ(deliver(h, returnFor(submit, 0, std::vector<std::uint8_t>(64), 64)), UsbVerdict::Taken);
        const auto replies = h.takeReplies();
        ASSERT_FALSE(replies.empty());
        // Looks at the last reply, so the test does not depend on whether the mouse's own read was
        // answered before it.
        EXPECT_EQ(readReply(replies.back()).seqnum, 2u);
        EXPECT_EQ(h.core().snapshot().devices, 1u);
    }
}

TEST(UsbSessionCore, MouseLookalikeWithAnotherIntervalIsForwarded) {
    CoreHarness h;
    h.makeReady(readyMessage("session-1"));
    std::vector<std::uint8_t> blob = gameMouseDescriptorBlob();
    // The blob ends with the interval byte of its endpoint descriptor, so a single changed byte is
    // enough for the device not to be taken for the game mouse.
    blob.back() = 2;  // bInterval 2
    ASSERT_EQ(h.attachAndImport(1, blob), "1-1");
    ASSERT_TRUE(h.core().submit(1, submitUrb(1, 1, 1, 7)));
    const auto frames = h.takeFrames();
    // One frame of the URB's own length, where the game mouse would have put 24 polls out. Type 3
    // shows that it went out as an interrupt transfer.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].length, 7u);
    EXPECT_EQ(frames[0].transferType, 3);
}

}  // namespace
}  // namespace host::usb
