#include "transport/relay_writers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto/released_blocks_testing.h"

namespace host::relay {
namespace {

// A WebSocket that records every write (buffer type, length) and can fail one.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
    std::string bytes;
    std::uint32_t failWith = 0;
    int closes = 0;

    HostChannelAccess access() {
        HostChannelAccess a;
        a.send = [this](const ChannelHandle&, std::uint32_t type, const std::uint8_t* data, std::uint32_t length) {
            std::lock_guard<std::mutex> lock(mutex);
            if (failWith != 0) return failWith;
            writes.emplace_back(type, length);
            bytes.append(reinterpret_cast<const char*>(data), length);
            changed.notify_all();
            return std::uint32_t{0};
        };
        a.closeHandle = [this](const ChannelHandle&) {
            std::lock_guard<std::mutex> lock(mutex);
            ++closes;
            changed.notify_all();
        };
        return a;
    }
    bool waitWrites(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return writes.size() >= count; });
    }
};

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Queues `messages`, runs the writer until `expected` writes happened, then closes the relay.
template <typename Relay>
std::vector<std::pair<std::uint32_t, std::uint32_t>> written(Recorder& recorder, std::vector<RelayMessage> messages,
                                                             std::size_t expected, void (*writer)(Relay&)) {
    Relay relay(recorder.access());
    relay.install(std::make_shared<int>(0));
    for (auto& m : messages) relay.queue.push_back(std::move(m));
    std::thread thread([&] { writer(relay); });
    EXPECT_TRUE(recorder.waitWrites(expected));
    relay.closeConnection();
    thread.join();
    EXPECT_TRUE(relay.queue.empty());
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return recorder.writes;
}

using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST(RelayWriters, EachRelayWritesItsOwnShape) {
    std::string longText(8191, 'a');
    longText += "\xEA\xB0\x80";  // a three-byte character across the 8192 boundary
    struct Case {
        const char* name;
        std::function<Writes(Recorder&)> run;
        Writes expected;
    };
    const Case cases[] = {
        {"USB binary of exactly 8192 bytes",
         [](Recorder& r) { return written<UsbRelay>(r, {{false, std::vector<std::uint8_t>(8192)}}, 1, usbRelayWriter); },
         {{kWebSocketBinaryMessage, 8192}}},
        {"USB binary of 16385 bytes",
         [](Recorder& r) { return written<UsbRelay>(r, {{false, std::vector<std::uint8_t>(16385)}}, 3, usbRelayWriter); },
         {{kWebSocketBinaryFragment, 8192}, {kWebSocketBinaryFragment, 8192}, {kWebSocketBinaryMessage, 1}}},
        {"USB text", [](Recorder& r) { return written<UsbRelay>(r, {{true, bytesOf("{}")}}, 1, usbRelayWriter); },
         {{kWebSocketUtf8Message, 2}}},
        {"USB text cut before a character",
         [&](Recorder& r) { return written<UsbRelay>(r, {{true, bytesOf(longText)}}, 2, usbRelayWriter); },
         {{kWebSocketUtf8Fragment, 8191}, {kWebSocketUtf8Message, 3}}},
        {"drive text in one message however large",
         [](Recorder& r) { return written<DriveRelay>(r, {{false, std::vector<std::uint8_t>(20000, 'x')}}, 1, driveRelayWriter); },
         {{kWebSocketUtf8Message, 20000}}},
        {"drive binary",
         [](Recorder& r) { return written<DriveRelay>(r, {{true, std::vector<std::uint8_t>(5)}}, 1, driveRelayWriter); },
         {{kWebSocketBinaryMessage, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        EXPECT_EQ(c.run(recorder), c.expected);
        EXPECT_EQ(recorder.closes, 1) << "the writer's end closes the WebSocket once";
    }
}

TEST(RelayWriters, ClosingWakesAWaitingWriterThatWritesNothing) {
    Recorder recorder;
    UsbRelay relay(recorder.access());
    relay.install(std::make_shared<int>(0));
    std::thread thread([&] { usbRelayWriter(relay); });
    relay.closeConnection();
    thread.join();
    EXPECT_TRUE(recorder.writes.empty());
    EXPECT_EQ(recorder.closes, 1);
}

// A producer the queue turned away is woken when the writer takes a message and when the relay
// closes, so it never has to poll for room.
TEST(RelayWriters, TakingAMessageOrClosingSignalsRoom) {
    Recorder recorder;
    UsbRelay relay(recorder.access());
    relay.install(std::make_shared<int>(0));
    std::mutex mutex;
    std::condition_variable changed;
    int rooms = 0;
    relay.setRoomListener([&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++rooms;
        changed.notify_all();
    });
    const auto waitRooms = [&](int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return rooms >= count; });
    };
    ASSERT_EQ(relay.offer({false, bytesOf("one")}, 16, 1, 64), RelayAdmission::Queued);
    ASSERT_EQ(relay.offer({false, bytesOf("two")}, 16, 1, 64), RelayAdmission::Full);
    std::thread thread([&] { usbRelayWriter(relay); });
    ASSERT_TRUE(waitRooms(1));
    EXPECT_EQ(relay.offer({false, bytesOf("two")}, 16, 1, 64), RelayAdmission::Queued);
    ASSERT_TRUE(recorder.waitWrites(2));
    ASSERT_TRUE(waitRooms(2));
    relay.closeConnection();
    thread.join();
    EXPECT_GE(rooms, 3);
}

TEST(RelayWriters, AFailedWriteClosesTheRelay) {
    {
        Recorder recorder;
        recorder.failWith = 12030;
        UsbRelay relay(recorder.access());
        relay.install(std::make_shared<int>(0));
        relay.queue.push_back({true, bytesOf("one")});
        relay.queue.push_back({true, bytesOf("two")});
        usbRelayWriter(relay);  // ends by itself
        EXPECT_TRUE(relay.closed.load());
        EXPECT_TRUE(relay.queue.empty()) << "what was still queued is dropped";
        EXPECT_EQ(recorder.closes, 1);
    }
    Recorder recorder;
    DriveRelay unconnected(recorder.access());
    unconnected.queue.push_back({true, bytesOf("x")});
    driveRelayWriter(unconnected);
    EXPECT_TRUE(unconnected.closed.load()) << "no handle ends the writer";
}

TEST(RelayWriters, OfferKeepsEachBoundAndLeavesTheRelayOpen) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;  // offered in order; bounds: 10 bytes a message, 3 waiting, 16 in all
        RelayAdmission last;
    };
    const Case cases[] = {
        {"a message at its bound", {10}, RelayAdmission::Queued},
        {"a message above it", {11}, RelayAdmission::Full},
        {"three waiting", {1, 1, 1}, RelayAdmission::Queued},
        {"a fourth", {1, 1, 1, 1}, RelayAdmission::Full},
        {"16 bytes in all", {10, 6}, RelayAdmission::Queued},
        {"17", {10, 7}, RelayAdmission::Full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        UsbRelay relay(recorder.access());
        RelayAdmission admission = RelayAdmission::Closed;
        for (std::size_t size : c.sizes) admission = relay.offer({true, std::vector<std::uint8_t>(size)}, 10, 3, 16);
        EXPECT_EQ(admission, c.last);
        EXPECT_FALSE(relay.closed.load()) << "a bound alone closes nothing";
        std::uint64_t queued = 0;
        for (const RelayMessage& m : relay.queue) queued += m.bytes.size();
        EXPECT_EQ(relay.queuedBytes, queued);
    }
    Recorder recorder;
    UsbRelay relay(recorder.access());
    relay.closeConnection();
    EXPECT_EQ(relay.offer({true, bytesOf("x")}, 10, 3, 16), RelayAdmission::Closed);
    EXPECT_FALSE(relay.installOpen(std::make_shared<int>(0))) << "a closed relay takes no new WebSocket";
    EXPECT_EQ(relay.currentSocket(), nullptr);
}

TEST(RelayWriters, DriveQueueBounds) {
    struct Case {
        const char* name;
        std::vector<std::pair<bool, std::size_t>> messages;  // (binary, size)
        bool lastAccepted;
    };
    const Case cases[] = {
        {"empty message", {{false, 0}}, true},
        {"binary at its limit", {{true, 294912}}, true},
        {"binary above", {{true, 294913}}, false},
        {"text at its limit", {{false, 65536}}, true},
        {"text above", {{false, 65537}}, false},
        {"64 waiting", std::vector<std::pair<bool, std::size_t>>(64, {false, 1}), true},
        {"a 65th", std::vector<std::pair<bool, std::size_t>>(65, {false, 1}), false},
        {"4 MiB in all", std::vector<std::pair<bool, std::size_t>>(16, {true, 262144}), true},
        {"one byte more", [] {
             std::vector<std::pair<bool, std::size_t>> m(16, {true, 262144});
             m.push_back({false, 1});
             return m;
         }(),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        DriveRelay relay(recorder.access());
        relay.install(std::make_shared<int>(0));
        bool accepted = true;
        for (const auto& [binary, size] : c.messages) accepted = relay.enqueue(binary, std::vector<std::uint8_t>(size));
        EXPECT_EQ(accepted, c.lastAccepted);
        EXPECT_EQ(relay.closed.load(), !c.lastAccepted);
        if (!c.lastAccepted) {
            EXPECT_TRUE(relay.queue.empty());
            EXPECT_FALSE(relay.enqueue(false, bytesOf("late"))) << "a closed relay takes nothing";
        }
    }
}

// The Authorization header of every relay and of the channel is built around the host token:
// no block given back on the way, the send's own and a failed send's included, holds it. The
// old concatenation shows that the watch sees what it leaves.
TEST(HostAuthorizedRequest, LeavesNoCopyOfTheTokenInFreedMemory) {
    const std::string token = "Header-Marker-0a9f37-TokenTokenTokenToken_-";
    const std::string wideProbe = host::testing::utf16BytesOf(token.substr(7, 12));
    const std::u16string longer(300, u'x');
    struct Case {
        const char* name;
        std::u16string_view more;
        std::uint32_t answer;
    };
    const Case cases[] = {
        {"no more headers", u"", 0},
        {"a protocol header", u"X-Zorvane-Host-Protocol: capabilities-v1\r\n", 0},
        {"long headers", longer, 0},
        {"a failed send", u"X-A: b\r\n", 12029},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string expected = u"Authorization: Host " + toWide(token) + u"\r\n" + std::u16string(c.more);
        int sends = 0;
        HostChannelAccess access;
        access.sendRequest = [&](const ChannelHandle&, std::u16string_view headers) {
            ++sends;
            EXPECT_TRUE(headers == expected);
            return c.answer;
        };
        {
            const testing::ReleasedBlockWatch watch({wideProbe});
            EXPECT_EQ(sendHostAuthorizedRequest(access, nullptr, token, c.more), c.answer);
            EXPECT_EQ(watch.hits(), 0);
        }
        {
            // An opening relay builds its header the same way.
            HostChannelAccess opening = access;
            opening.openRequest = [](const ChannelHandle&, std::u16string_view, bool, std::uint32_t& error) {
                error = 0;
                return ChannelHandle(std::make_shared<int>(1));
            };
            opening.disableRedirects = [](const ChannelHandle&) { return 0u; };
            opening.requestWebSocket = [](const ChannelHandle&) { return 0u; };
            opening.receiveResponse = [](const ChannelHandle&) { return 5u; };
            RelayConnection relay(opening);
            const std::u16string path = u"/relay";
            const std::string name = "Test relay";
            const testing::ReleasedBlockWatch watch({wideProbe});
            EXPECT_ANY_THROW(relay.openWebSocket(nullptr, path, true, token, c.more, name));
            EXPECT_EQ(watch.hits(), 0);
        }
        EXPECT_EQ(sends, 2);
        const testing::ReleasedBlockWatch watch({wideProbe});
        {
            std::u16string headers = u"Authorization: Host " + toWide(token) + u"\r\n";
            headers += c.more;
            std::fill(headers.begin(), headers.end(), u'\0');
        }
        EXPECT_GE(watch.hits(), 1);
    }
    EXPECT_THROW(sendHostAuthorizedRequest(HostChannelAccess{}, nullptr, "bad\xff", u""), std::runtime_error);
}

}  // namespace
}  // namespace host::relay
