// The print relay over a scripted WebSocket: URL checks, the reader's bounds and the odd texts it drops,
// the single close message, the writer's order and the outbound queue's bounds.
#include "print/print_relay.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace host {
namespace {

constexpr char kUrl[] = "wss://127.0.0.1:8443/api/v1/hosts/sessions/s1/print";

Credentials credentials() {
    Credentials c;
    c.origin = u"https://127.0.0.1:8443";
    c.token = std::string(43, 'A');
    return c;
}

struct Piece {
    std::string bytes;
    std::uint32_t type;
};

// One WebSocket: receives hand out the scripted pieces, then block until closed; sends are
// recorded and may be held back.
struct FakeSocket {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Piece> incoming;
    bool closed = false;
    bool holdSends = false;
    std::uint32_t status = 101;
    std::vector<std::string> sent;
    std::string headers;
    std::vector<std::string> sinkTexts;

    HostChannelAccess access() {
        HostChannelAccess a;
        auto handle = [] { return ChannelHandle(new int(1), [](void* p) { delete static_cast<int*>(p); }); };
        a.openSession = [handle](std::u16string_view, const ChannelTimeouts&, std::uint32_t& e) { e = 0; return handle(); };
        a.connect = [handle](const ChannelHandle&, std::u16string_view, std::uint16_t, std::uint32_t& e) { e = 0; return handle(); };
        a.openRequest = [handle](const ChannelHandle&, std::u16string_view, bool, std::uint32_t& e) { e = 0; return handle(); };
        a.disableRedirects = [](const ChannelHandle&) { return 0u; };
        a.requestWebSocket = [](const ChannelHandle&) { return 0u; };
        a.sendRequest = [this](const ChannelHandle&, std::u16string_view h) {
            std::lock_guard<std::mutex> l(lock);
            for (char16_t c : h) headers += static_cast<char>(c);
            return 0u;
        };
        a.receiveResponse = [](const ChannelHandle&) { return 0u; };
        a.queryStatus = [this](const ChannelHandle&, std::uint32_t& s) {
            s = status;
            return 0u;
        };
        a.completeUpgrade = [handle](const ChannelHandle&, std::uint32_t& e) { e = 0; return handle(); };
        a.send = [this](const ChannelHandle&, std::uint32_t type, const std::uint8_t* data, std::uint32_t length) {
            std::unique_lock<std::mutex> l(lock);
            changed.wait(l, [&] { return !holdSends || closed; });
            if (closed) return 12030u;
            EXPECT_EQ(type, kWebSocketUtf8Message);
            sent.emplace_back(reinterpret_cast<const char*>(data), length);
            changed.notify_all();
            return 0u;
        };
        a.receive = [this](const ChannelHandle&, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& read,
                           std::uint32_t& type) {
            std::unique_lock<std::mutex> l(lock);
            changed.wait(l, [&] { return closed || !incoming.empty(); });
            if (incoming.empty()) return 12030u;
            Piece& p = incoming.front();
            const std::size_t n = std::min<std::size_t>(size, p.bytes.size());
            std::copy(p.bytes.begin(), p.bytes.begin() + static_cast<std::ptrdiff_t>(n), buffer);
            read = static_cast<std::uint32_t>(n);
            if (n < p.bytes.size()) {
                type = p.type == kWebSocketUtf8Message ? kWebSocketUtf8Fragment : p.type;
                p.bytes.erase(0, n);
            } else {
                type = p.type;
                incoming.pop_front();
            }
            return 0u;
        };
        a.closeHandle = [this](const ChannelHandle&) {
            std::lock_guard<std::mutex> l(lock);
            closed = true;
            changed.notify_all();
        };
        return a;
    }

    void sink(const std::string& text) {
        std::lock_guard<std::mutex> l(lock);
        sinkTexts.push_back(text);
        changed.notify_all();
    }
    bool waitSink(std::size_t count) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::seconds(20), [&] { return sinkTexts.size() >= count; });
    }
};

std::string padded(std::size_t size) {
    std::string text = R"({"type":"print.result","pad":")";
    text += std::string(size - text.size() - 2, 'x');
    return text + "\"}";
}

TEST(PrintRelay, UrlMustBeThisSessionsPrintPathOnTheBroker) {
    for (const char* url : {"wss://127.0.0.2:8443/api/v1/hosts/sessions/s1/print",
                            "wss://127.0.0.1:8444/api/v1/hosts/sessions/s1/print",
                            "ws://127.0.0.1:8443/api/v1/hosts/sessions/s1/print",
                            "wss://127.0.0.1:8443/api/v1/hosts/sessions/s2/print",
                            "wss://127.0.0.1:8443/api/v1/hosts/sessions/s1/usb"}) {
        SCOPED_TRACE(url);
        FakeSocket socket;
        PrintRelay relay(PrintRelayAccess{socket.access(), nullptr});
        try {
            relay.start(credentials(), "s1", url, [](const std::string&) {});
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid print relay URL");
        }
    }
}

TEST(PrintRelay, ReaderBoundsAndTheOneCloseMessage) {
    const std::string closed = R"({"type":"print.channel.closed"})";
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        std::uint32_t status;
        std::vector<std::string> expected;  // what the sink gets, in order
        std::uint64_t dropped = 0;
    };
    const std::string ack = R"({"type":"print.ack","jobId":"j","offset":1})";
    const auto oneOddThenAck = [&](const std::string& odd) {
        return std::vector<Piece>{{odd, kWebSocketUtf8Message}, {ack, kWebSocketUtf8Message}};
    };
    const std::vector<Case> cases = {
        {"65000 bytes in fragments", {{padded(65000), kWebSocketUtf8Message}, {ack, kWebSocketUtf8Message}}, 101,
         {padded(65000), ack, closed}},
        {"65001 bytes are dropped", oneOddThenAck(padded(65001)), 101, {ack, closed}, 1},
        {"70000 bytes are dropped", oneOddThenAck(padded(70000)), 101, {ack, closed}, 1},
        {"binary", {{"abc", kWebSocketBinaryMessage}, {ack, kWebSocketUtf8Message}}, 101, {closed}},
        {"close frame", {{"", kWebSocketClose}, {ack, kWebSocketUtf8Message}}, 101, {closed}},
        {"refused upgrade", {{ack, kWebSocketUtf8Message}}, 200, {closed}},
        // The client's one odd message ends only itself.
        {"another family", oneOddThenAck(R"({"type":"clipboard.offer"})"), 101, {ack, closed}, 1},
        {"not JSON", oneOddThenAck("{"), 101, {ack, closed}, 1},
        {"half a surrogate pair", oneOddThenAck(R"({"type":"print.result","result":"\ud83d"})"), 101, {ack, closed}, 1},
        {"no type", oneOddThenAck(R"({"jobId":"j"})"), 101, {ack, closed}, 1},
        {"a type that is no text", oneOddThenAck(R"({"type":5})"), 101, {ack, closed}, 1},
        {"no object", oneOddThenAck("[1]"), 101, {ack, closed}, 1},
        {"too deep", oneOddThenAck(std::string(17, '[') + std::string(17, ']')), 101, {ack, closed}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSocket socket;
        socket.status = c.status;
        socket.incoming.assign(c.pieces.begin(), c.pieces.end());
        PrintRelay relay(PrintRelayAccess{socket.access(), nullptr});
        relay.start(credentials(), "s1", kUrl, [&](const std::string& text) { socket.sink(text); });
        // An accepted stream stays open until the stop, which brings the close message.
        ASSERT_TRUE(socket.waitSink(c.expected.size() == 1 ? 1 : c.expected.size() - 1));
        relay.stop();
        std::lock_guard<std::mutex> l(socket.lock);
        EXPECT_EQ(socket.sinkTexts, c.expected);
        EXPECT_EQ(relay.droppedMessages(), c.dropped);
        EXPECT_NE(socket.headers.find("Authorization: Host " + std::string(43, 'A') + "\r\n"), std::string::npos);
    }
}

TEST(PrintRelay, OutboundQueueBoundsAndOrder) {
    {
        FakeSocket socket;
        PrintRelay relay(PrintRelayAccess{socket.access(), nullptr});
        EXPECT_FALSE(relay.queueText("before start"));
    }
    FakeSocket second;
    second.holdSends = true;
    PrintRelay bounded(PrintRelayAccess{second.access(), nullptr});
    bounded.start(credentials(), "s1", kUrl, [&](const std::string& text) { second.sink(text); });
    EXPECT_FALSE(bounded.queueText(std::string(200001, 'y')));
    int accepted = 0;
    auto numbered = [](int i) { return std::string(1, 'm').append(std::to_string(i)); };
    while (accepted < 100 && bounded.queueText(numbered(accepted))) ++accepted;
    // 64 wait in the queue, and the writer may hold one more in its send.
    EXPECT_GE(accepted, 64);
    EXPECT_LE(accepted, 65);
    {
        std::lock_guard<std::mutex> l(second.lock);
        second.holdSends = false;
        second.changed.notify_all();
    }
    {
        std::unique_lock<std::mutex> l(second.lock);
        ASSERT_TRUE(second.changed.wait_for(l, std::chrono::seconds(20),
                                            [&] { return second.sent.size() == static_cast<std::size_t>(accepted); }));
        for (int i = 0; i < accepted; ++i) EXPECT_EQ(second.sent[static_cast<std::size_t>(i)], numbered(i));
    }
    bounded.stop();
    EXPECT_FALSE(bounded.queueText("after stop"));
    std::lock_guard<std::mutex> l(second.lock);
    EXPECT_EQ(second.sinkTexts, std::vector<std::string>{R"({"type":"print.channel.closed"})"});
}

}  // namespace
}  // namespace host
