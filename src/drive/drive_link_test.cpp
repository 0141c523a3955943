#include "drive/drive_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>

#include "drive/drive_testing.h"

namespace host::drive {
namespace {

// A WebSocket client table whose server side is this record: it keeps the request's headers,
// answers the status it is given and plays queued fragments to the receive loop.
struct FakeSocket {
    std::mutex lock;
    std::condition_variable changed;
    std::u16string path;
    std::u16string headers;
    std::uint32_t status = 101;
    bool closed = false;
    std::deque<std::pair<std::uint32_t, std::string>> frames;  // (buffer type, bytes)
    std::vector<std::pair<std::uint32_t, std::string>> sent;
    // Holds the upgrade, or every send, until released (or the socket closes, for sends).
    bool holdUpgrade = false;
    bool inUpgrade = false;
    bool holdSends = false;
    int sending = 0;
    ChannelHandle upgraded;
    std::vector<const void*> closedHandles;

    void releaseUpgrade() {
        std::lock_guard guard(lock);
        holdUpgrade = false;
        changed.notify_all();
    }
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), done);
    }

    void play(std::uint32_t type, std::string bytes) {
        std::lock_guard guard(lock);
        frames.emplace_back(type, std::move(bytes));
        changed.notify_all();
    }

    DriveRelayPlatform platform() {
        DriveRelayPlatform p;
        HostChannelAccess& c = p.channel;
        auto handle = [] { return std::make_shared<int>(0); };
        c.openSession = [handle](std::u16string_view, const ChannelTimeouts&, std::uint32_t&) { return ChannelHandle(handle()); };
        c.connect = [handle](const ChannelHandle&, std::u16string_view, std::uint16_t, std::uint32_t&) {
            return ChannelHandle(handle());
        };
        c.openRequest = [this, handle](const ChannelHandle&, std::u16string_view p, bool, std::uint32_t&) {
            std::lock_guard guard(lock);
            path = p;
            return ChannelHandle(handle());
        };
        c.disableRedirects = [](const ChannelHandle&) { return 0u; };
        c.requestWebSocket = [](const ChannelHandle&) { return 0u; };
        c.sendRequest = [this](const ChannelHandle&, std::u16string_view h) {
            std::lock_guard guard(lock);
            headers = h;
            return 0u;
        };
        c.receiveResponse = [](const ChannelHandle&) { return 0u; };
        c.queryStatus = [this](const ChannelHandle&, std::uint32_t& s) {
            s = status;
            return 0u;
        };
        c.completeUpgrade = [this, handle](const ChannelHandle&, std::uint32_t&) {
            std::unique_lock guard(lock);
            inUpgrade = true;
            changed.notify_all();
            changed.wait(guard, [&] { return !holdUpgrade; });
            upgraded = handle();
            return upgraded;
        };
        c.send = [this](const ChannelHandle&, std::uint32_t type, const std::uint8_t* data, std::uint32_t length) {
            std::unique_lock guard(lock);
            ++sending;
            changed.notify_all();
            changed.wait(guard, [&] { return !holdSends || closed; });
            if (closed) return 6u;
            sent.emplace_back(type, std::string(data, data + length));
            changed.notify_all();
            return 0u;
        };
        c.receive = [this](const ChannelHandle&, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& read,
                           std::uint32_t& type) {
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return closed || !frames.empty(); });
            if (closed) return 6u;
            auto [kind, bytes] = std::move(frames.front());
            frames.pop_front();
            if (bytes.size() > size) return 87u;
            std::copy(bytes.begin(), bytes.end(), buffer);
            read = static_cast<std::uint32_t>(bytes.size());
            type = kind;
            return 0u;
        };
        c.closeHandle = [this](const ChannelHandle& h) {
            std::lock_guard guard(lock);
            closedHandles.push_back(h.get());
            closed = true;
            changed.notify_all();
        };
        return p;
    }
};

struct Received {
    std::mutex lock;
    std::vector<std::string> texts;
    std::vector<std::size_t> binarySizes;
    int closed = 0;
};

Credentials brokerCredentials() {
    Credentials c;
    c.origin = u"https://broker.test";
    c.token = std::string(43, 'T');
    return c;
}

constexpr char kUrl[] = "wss://broker.test/api/v1/hosts/sessions/s1/drive";

void openLink(ChannelLink& link, Received& received) {
    link.open(
        brokerCredentials(), "s1", kUrl,
        [&](std::string text) {
            std::lock_guard guard(received.lock);
            received.texts.push_back(std::move(text));
        },
        [&](std::vector<std::uint8_t> bytes) {
            std::lock_guard guard(received.lock);
            received.binarySizes.push_back(bytes.size());
        },
        [&] {
            std::lock_guard guard(received.lock);
            ++received.closed;
        });
}

bool closedOnce(Received& r) {
    return testing::eventually([&] {
        std::lock_guard guard(r.lock);
        return r.closed == 1;
    });
}

TEST(DriveLink, RelayUrlsOfOtherBrokersAndSessionsAreRefused) {
    const std::string urls[] = {
        "wss://other.test/api/v1/hosts/sessions/s1/drive", "wss://broker.test:444/api/v1/hosts/sessions/s1/drive",
        "ws://broker.test/api/v1/hosts/sessions/s1/drive", "wss://broker.test/api/v1/hosts/sessions/s2/drive",
        "wss://broker.test/api/v1/hosts/sessions/s1/drive/x", "wss://broker.test/api/v1/hosts/sessions/s1/drive?x",
    };
    FakeSocket socket;
    ChannelLink link(socket.platform());
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        try {
            link.open(brokerCredentials(), "s1", url, nullptr, nullptr, nullptr);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid drive relay URL");
        }
    }
    EXPECT_TRUE(isValidDriveRelayUrl(brokerCredentials(), "s1", kUrl));
    EXPECT_FALSE(link.sendText("x"));
    link.close();
    link.close();
}

TEST(DriveLink, ConnectsWithTheDriveOpenHeaderAndDeliversWholeMessages) {
    FakeSocket socket;
    Received received;
    ChannelLink link(socket.platform());
    openLink(link, received);
    socket.play(kWebSocketUtf8Fragment, "{\"a\":");
    socket.play(kWebSocketUtf8Message, "1}");
    socket.play(kWebSocketUtf8Message, std::string(kRelayMaxText, 'x'));
    for (int i = 0; i < 4; ++i) socket.play(kWebSocketBinaryFragment, std::string(kRelayReceiveBytes, 'b'));
    socket.play(kWebSocketBinaryMessage, std::string(kRelayMaxBinary - 4 * kRelayReceiveBytes, 'b'));
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard guard(received.lock);
        return received.binarySizes.size() == 1;
    }));
    EXPECT_TRUE(link.sendText("{\"type\":\"drive.mounted\"}"));
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard guard(socket.lock);
        return socket.sent.size() == 1;
    }));
    link.close();
    EXPECT_EQ(socket.path, u"/api/v1/hosts/sessions/s1/drive");
    EXPECT_EQ(socket.headers, u"Authorization: Host " + std::u16string(43, u'T') + u"\r\nX-Zorvane-Drive-Open: drive.open-v1\r\n");
    EXPECT_EQ(received.texts, (std::vector<std::string>{"{\"a\":1}", std::string(kRelayMaxText, 'x')}));
    EXPECT_EQ(received.binarySizes, (std::vector<std::size_t>{kRelayMaxBinary}));
    EXPECT_EQ(socket.sent[0], (std::pair<std::uint32_t, std::string>{kWebSocketUtf8Message, "{\"type\":\"drive.mounted\"}"}));
    EXPECT_EQ(received.closed, 1);
    EXPECT_EQ(link.lastFailure(), "");
    EXPECT_FALSE(link.sendText("late"));
}

TEST(DriveLink, FaultsEndTheConnectionAndRunTheClosedHandler) {
    struct Case {
        const char* name;
        std::uint32_t status;
        std::vector<std::pair<std::uint32_t, std::string>> frames;
        std::string failure;
    };
    const Case cases[] = {
        {"status 200", 200, {}, "Drive relay unavailable"},
        {"mixed kinds", 101, {{kWebSocketUtf8Fragment, "a"}, {kWebSocketBinaryMessage, "b"}}, "Mixed drive relay message"},
        {"peer closes", 101, {{kWebSocketClose, ""}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSocket socket;
        socket.status = c.status;
        for (const auto& f : c.frames) socket.play(f.first, f.second);
        Received received;
        ChannelLink link(socket.platform());
        openLink(link, received);
        ASSERT_TRUE(closedOnce(received));
        link.close();
        EXPECT_EQ(link.lastFailure(), c.failure);
        EXPECT_TRUE(received.texts.empty());
    }
}

// A message past its bound is read to its end and dropped alone: the connection stays and the
// next message is delivered.
TEST(DriveLink, AMessagePastItsBoundEndsOnlyItself) {
    using Frames = std::vector<std::pair<std::uint32_t, std::string>>;
    struct Case {
        const char* name;
        Frames frames;
    };
    const Case cases[] = {
        {"text one byte over", {{kWebSocketUtf8Fragment, std::string(kRelayMaxText, 'x')}, {kWebSocketUtf8Message, "y"}}},
        {"text of 70000 bytes",
         {{kWebSocketUtf8Fragment, std::string(kRelayMaxText, 'x')}, {kWebSocketUtf8Message, std::string(70000 - kRelayMaxText, 'x')}}},
        {"binary one byte over",
         {{kWebSocketBinaryFragment, std::string(kRelayReceiveBytes, 'b')},
          {kWebSocketBinaryFragment, std::string(kRelayReceiveBytes, 'b')},
          {kWebSocketBinaryFragment, std::string(kRelayReceiveBytes, 'b')},
          {kWebSocketBinaryFragment, std::string(kRelayReceiveBytes, 'b')},
          {kWebSocketBinaryMessage, std::string(kRelayMaxBinary - 4 * kRelayReceiveBytes + 1, 'b')}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSocket socket;
        for (const auto& f : c.frames) socket.play(f.first, f.second);
        socket.play(kWebSocketUtf8Message, "{\"next\":1}");
        Received received;
        ChannelLink link(socket.platform());
        openLink(link, received);
        ASSERT_TRUE(testing::eventually([&] {
            std::lock_guard guard(received.lock);
            return !received.texts.empty();
        }));
        EXPECT_EQ(link.droppedMessages(), 1u);
        link.close();
        EXPECT_EQ(received.texts, std::vector<std::string>{"{\"next\":1}"});
        EXPECT_TRUE(received.binarySizes.empty());
        EXPECT_EQ(received.closed, 1) << "only by the close";
        EXPECT_EQ(link.lastFailure(), "");
    }
}

// The observers read what the reader writes as it ends, while it ends: no close first, which
// would order the two for them. Run under ThreadSanitizer, which sees an unguarded write.
TEST(DriveLink, FailureAndTokenCopyReadWhileTheReaderEnds) {
    FakeSocket socket;
    socket.status = 200;
    Received received;
    ChannelLink link(socket.platform());
    openLink(link, received);
    EXPECT_TRUE(testing::eventually([&] {
        const std::string token = link.readerTokenCopy();  // the reader wipes it meanwhile
        return link.lastFailure() == "Drive relay unavailable" && token.find('T') == std::string::npos;
    }));
    EXPECT_TRUE(closedOnce(received));
    link.close();
}

TEST(DriveLink, ReaderWipesItsCopyOfTheHostToken) {
    FakeSocket socket;
    Received received;
    ChannelLink link(socket.platform());
    openLink(link, received);
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard guard(socket.lock);
        return !socket.headers.empty();
    }));
    link.close();
    EXPECT_EQ(link.readerTokenCopy().find('T'), std::string::npos);
}

TEST(DriveLink, CloseDuringTheUpgradeClosesTheUpgradedHandle) {
    FakeSocket socket;
    socket.holdUpgrade = true;
    Received received;
    ChannelLink link(socket.platform());
    openLink(link, received);
    ASSERT_TRUE(socket.waitFor([&] { return socket.inUpgrade; }));
    link.closeConnection();
    socket.releaseUpgrade();
    ASSERT_TRUE(closedOnce(received));
    link.close();
    EXPECT_EQ(link.lastFailure(), "Drive relay stopped");
    std::lock_guard guard(socket.lock);
    ASSERT_NE(socket.upgraded, nullptr);
    EXPECT_EQ(std::count(socket.closedHandles.begin(), socket.closedHandles.end(), socket.upgraded.get()), 1);
    EXPECT_TRUE(socket.sent.empty());
    EXPECT_FALSE(link.sendText("late"));
}

// The writer is held inside its first send, so what follows stays queued.
TEST(DriveLink, OutgoingBoundsCloseTheWholeConnection) {
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        const char* name;
        std::function<bool(ChannelLink&)> fill;  // queues what fits; true when all of it was taken
        std::function<bool(ChannelLink&)> over;  // the message past the bound
    };
    const Case cases[] = {
        {"text of 65537 bytes", [](ChannelLink&) { return true; },
         [](ChannelLink& l) { return l.sendText(std::string(kRelayMaxText + 1, 't')); }},
        {"binary of 294913 bytes", [](ChannelLink& l) { return l.sendBinary(Bytes(kRelayMaxBinary, 1)); },
         [](ChannelLink& l) { return l.sendBinary(Bytes(kRelayMaxBinary + 1, 1)); }},
        {"65th waiting message",
         [](ChannelLink& l) {
             bool all = true;
             for (int i = 0; i < 64; ++i) all = l.sendText("{}") && all;
             return all;
         },
         [](ChannelLink& l) { return l.sendText("{}"); }},
        {"past 4 MiB waiting",
         [](ChannelLink& l) {
             bool all = true;
             for (int i = 0; i < 14; ++i) all = l.sendBinary(Bytes(kRelayMaxBinary, 2)) && all;  // 4 128 768 bytes
             return all;
         },
         [](ChannelLink& l) { return l.sendBinary(Bytes(65537, 2)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSocket socket;
        socket.holdSends = true;
        Received received;
        ChannelLink link(socket.platform());
        openLink(link, received);
        ASSERT_TRUE(socket.waitFor([&] { return socket.upgraded != nullptr; }));
        ASSERT_TRUE(link.sendText(std::string(kRelayMaxText, 'x')));
        ASSERT_TRUE(socket.waitFor([&] { return socket.sending == 1; }));
        EXPECT_TRUE(c.fill(link));
        EXPECT_FALSE(c.over(link));
        ASSERT_TRUE(closedOnce(received));
        link.close();
        EXPECT_FALSE(link.sendText("{}"));
        std::lock_guard guard(socket.lock);
        EXPECT_TRUE(socket.sent.empty()) << "nothing queued went out after the close";
        EXPECT_EQ(socket.sending, 1);
    }
}

}  // namespace
}  // namespace host::drive
