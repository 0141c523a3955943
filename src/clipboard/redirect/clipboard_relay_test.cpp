#include "clipboard/redirect/clipboard_relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/text/text.h"

namespace host {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";

// One thing the broker side does on a run: a frame to receive, or the end of the run.
struct Incoming {
    std::uint32_t type = kWebSocketUtf8Message;
    std::string bytes;
    std::uint32_t error = 0;       // a receive error instead of a frame
    std::uint16_t closeCode = 0;   // with kWebSocketClose
    std::string closeReason;

    static Incoming text(std::string t, std::uint32_t type = kWebSocketUtf8Message) {
        Incoming i;
        i.type = type;
        i.bytes = std::move(t);
        return i;
    }
    static Incoming close(std::uint16_t code, std::string reason = "") {
        Incoming i;
        i.type = kWebSocketClose;
        i.closeCode = code;
        i.closeReason = std::move(reason);
        return i;
    }
    static Incoming failure(std::uint32_t error) {
        Incoming i;
        i.error = error;
        return i;
    }
};

// A scripted broker behind the WebSocket table: per run an upgrade status and the frames the relay
// receives; what the relay sends is recorded. Receives block until a frame is scripted or the
// socket is closed.
class FakeBroker {
public:
    FakeBroker() {
        HostChannelAccess& a = access;
        a.openSession = [](std::u16string_view, const ChannelTimeouts&, std::uint32_t& error) {
            error = 0;
            return std::make_shared<int>(1);
        };
        a.connect = [this](const ChannelHandle&, std::u16string_view host, std::uint16_t port, std::uint32_t& error) {
            error = 0;
            std::lock_guard lock(mutex);
            connectedTo = toUtf8(host) + ":" + std::to_string(port);
            return std::make_shared<int>(2);
        };
        a.openRequest = [this](const ChannelHandle&, std::u16string_view path, bool, std::uint32_t& error) {
            error = 0;
            std::lock_guard lock(mutex);
            paths.push_back(toUtf8(path));
            return std::make_shared<int>(3);
        };
        a.disableRedirects = [](const ChannelHandle&) { return 0u; };
        a.requestWebSocket = [](const ChannelHandle&) { return 0u; };
        a.sendRequest = [this](const ChannelHandle&, std::u16string_view h) {
            std::lock_guard lock(mutex);
            headers = toUtf8(h);
            ++runs;
            return 0u;
        };
        a.receiveResponse = [](const ChannelHandle&) { return 0u; };
        a.queryStatus = [this](const ChannelHandle&, std::uint32_t& status) {
            std::lock_guard lock(mutex);
            status = statuses.empty() ? 101 : statuses.front();
            if (!statuses.empty()) statuses.pop_front();
            return 0u;
        };
        a.completeUpgrade = [this](const ChannelHandle&, std::uint32_t& error) -> ChannelHandle {
            error = 0;
            if (upgradeGate) upgradeGate();
            std::lock_guard lock(mutex);
            socketClosed = false;
            return std::make_shared<int>(4);
        };
        a.send = [this](const ChannelHandle&, std::uint32_t type, const std::uint8_t* data, std::uint32_t length) {
            std::unique_lock lock(mutex);
            ++sendsStarted;
            changed.notify_all();
            changed.wait(lock, [&] { return !holdSends || socketClosed; });
            if (socketClosed) return kErrorInvalidHandle;
            if (!sendErrors.empty()) {
                const std::uint32_t error = sendErrors.front();
                sendErrors.pop_front();
                return error;
            }
            sent.emplace_back(type, std::string(reinterpret_cast<const char*>(data), length));
            changed.notify_all();
            return 0u;
        };
        a.receive = [this](const ChannelHandle&, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& read,
                           std::uint32_t& type) -> std::uint32_t {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return socketClosed || !frames.empty(); });
            if (socketClosed) return kWinHttpConnectionError;
            Incoming& next = frames.front();
            if (next.error != 0) {
                const std::uint32_t error = next.error;
                frames.pop_front();
                return error;
            }
            type = next.type;
            if (next.type == kWebSocketClose) {
                closeCode = next.closeCode;
                closeReason = next.closeReason;
                frames.pop_front();
                read = 0;
                return 0;
            }
            read = static_cast<std::uint32_t>(std::min<std::size_t>(size, next.bytes.size()));
            std::memcpy(buffer, next.bytes.data(), read);
            if (read < next.bytes.size()) {
                // The rest of a long frame arrives in the next reads, as fragments then the end.
                next.bytes.erase(0, read);
                type = next.type == kWebSocketUtf8Message ? kWebSocketUtf8Fragment : next.type;
            } else {
                frames.pop_front();
            }
            return 0;
        };
        a.queryCloseReason = [this](const ChannelHandle&, std::uint16_t& code, std::string& reason) {
            std::lock_guard lock(mutex);
            code = closeCode;
            reason = closeReason;
            return 0u;
        };
        a.closeHandle = [this](const ChannelHandle&) {
            std::lock_guard lock(mutex);
            socketClosed = true;
            changed.notify_all();
        };
    }

    void push(Incoming frame) {
        std::lock_guard lock(mutex);
        frames.push_back(std::move(frame));
        changed.notify_all();
    }
    void pushText(const std::string& text) { push(Incoming::text(text)); }
    void pushClose(std::uint16_t code, const std::string& reason = "") {
        push(Incoming::close(code, reason));
    }
    void releaseSends() {
        std::lock_guard lock(mutex);
        holdSends = false;
        changed.notify_all();
    }
    bool waitSent(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return sent.size() >= count; });
    }

    HostChannelAccess access;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Incoming> frames;
    std::deque<std::uint32_t> statuses;
    std::deque<std::uint32_t> sendErrors;  // the next sends fail with these
    std::vector<std::pair<std::uint32_t, std::string>> sent;
    std::vector<std::string> paths;
    std::string headers;
    std::string connectedTo;
    std::function<void()> upgradeGate;
    std::uint16_t closeCode = 0;
    std::string closeReason;
    bool socketClosed = true;
    bool holdSends = false;
    int runs = 0;
    int sendsStarted = 0;
};

// What the worker side of a relay receives: each text with the generation it was sent under.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::uint64_t, std::string>> texts;
    int closings = 0;

    std::function<void(const std::string&)> callback(ClipboardRelay& relay) {
        return [this, &relay](const std::string& text) {
            std::lock_guard lock(mutex);
            texts.emplace_back(relay.generation(), text);
            if (text == kClipboardChannelClosed) ++closings;
            changed.notify_all();
        };
    }
    bool waitClosings(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return closings >= n; });
    }
    bool waitTexts(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return texts.size() >= n; });
    }
};

struct RelayFixture {
    explicit RelayFixture(const std::function<void(ClipboardRelayPlatform&)>& adjust = {}) {
        ClipboardRelayPlatform p;
        p.channel = broker.access;
        p.backOff = 1ms;
        p.credentials = [] {
            Credentials c;
            c.origin = u"https://broker.example:8443";
            c.token = kToken;
            return c;
        };
        if (adjust) adjust(p);
        relay = std::make_unique<ClipboardRelay>(p);
    }
    void start(const std::string& session = "s-1") {
        relay->start(session, "wss://broker.example:8443/api/v1/hosts/sessions/" + session + "/clipboard",
                     received.callback(*relay));
    }
    // Started with the broker's reads of sends held: the sender takes a first text and holds it in
    // its blocked send, so whatever the test queues next waits in the relay's queue.
    void startWithASendHeld() {
        broker.holdSends = true;
        broker.pushText(R"({"type":"clipboard.ready"})");
        start();
        ASSERT_TRUE(received.waitTexts(1));
        relay->queueForClient(1, R"({"type":"clipboard.first"})");
        std::unique_lock lock(broker.mutex);
        ASSERT_TRUE(broker.changed.wait_for(lock, 10s, [&] { return broker.sendsStarted > 0; }));
    }
    FakeBroker broker;
    Received received;
    std::unique_ptr<ClipboardRelay> relay;
};

TEST(ClipboardRelay, ConnectsWithItsHeadersAndForwardsMessages) {
    RelayFixture f;
    f.broker.pushText(R"({"type":"clipboard.ready","x":1})");
    f.broker.pushText(R"({"type":"clipboard."})");
    f.start();
    ASSERT_TRUE(f.received.waitTexts(2));
    EXPECT_EQ(f.broker.headers,
              std::string("Authorization: Host ") + kToken +
                  "\r\nX-Zorvane-Clipboard-Limits: 2\r\nX-Zorvane-Clipboard-Formats: 2\r\nX-Zorvane-Clipboard-Pull: 1\r\n"
                  "X-Zorvane-Clipboard-Scale: 1\r\nX-Zorvane-Clipboard-OnPaste: 1\r\nX-Zorvane-Clipboard-Settled: 1\r\n"
                  "X-Zorvane-Clipboard-Intent: 1\r\nX-Zorvane-Clipboard-PullQueue: 1\r\n");
    EXPECT_EQ(f.broker.paths.at(0), "/api/v1/hosts/sessions/s-1/clipboard");
    EXPECT_EQ(f.broker.connectedTo, "broker.example:8443");
    EXPECT_EQ(f.received.texts[0], (std::pair<std::uint64_t, std::string>{1, R"({"type":"clipboard.ready","x":1})"}));
    // A normal close after a normal connection reconnects; the relay gives up after four runs.
    for (int i = 0; i < 4; ++i) f.broker.pushClose(1000);
    ASSERT_TRUE(f.received.waitClosings(4));
    f.relay->stop();
    std::vector<std::uint64_t> closedGenerations;
    for (const auto& [generation, text] : f.received.texts)
        if (text == kClipboardChannelClosed) closedGenerations.push_back(generation);
    EXPECT_EQ(closedGenerations, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(f.broker.runs, 4);
}

// A session of hours meets a broker restart now and then: a connection that lasted a minute gives
// the relay its reconnections afresh, while losses in quick succession still end it after four runs.
TEST(ClipboardRelay, AConnectionThatLastedGivesTheRelayItsReconnectionsAfresh) {
    // Each reading of the clock is a minute after the one before: every run lasted a minute.
    auto clock = std::make_shared<std::atomic<std::int64_t>>(0);
    RelayFixture f([clock](ClipboardRelayPlatform& p) {
        p.steadyMs = [clock] { return clock->fetch_add(kClipboardHealthyRunMs) + kClipboardHealthyRunMs; };
    });
    f.start();
    for (int i = 0; i < 7; ++i) f.broker.pushClose(1000);
    ASSERT_TRUE(f.received.waitClosings(7)) << "the relay gave up after " << f.received.closings << " runs";
    f.relay->stop();
    EXPECT_GE(f.broker.runs, 7);
}

TEST(ClipboardRelay, UrlsOfAnotherBrokerOrPathAreRefused) {
    for (const std::string url : {"wss://broker.example:8443/api/v1/hosts/sessions/s-1/clipboard?x=1",
                                  "wss://broker.example:8443/api/v1/hosts/sessions/s-1/clipboard/",
                                  "wss://broker.example:8443/api/v1/hosts/sessions/s-2/clipboard",
                                  "ws://broker.example:8443/api/v1/hosts/sessions/s-1/clipboard",
                                  "wss://other.example:8443/api/v1/hosts/sessions/s-1/clipboard",
                                  "wss://broker.example:9443/api/v1/hosts/sessions/s-1/clipboard"}) {
        SCOPED_TRACE(url);
        RelayFixture f;
        try {
            f.relay->start("s-1", url, f.received.callback(*f.relay));
            FAIL() << "started";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid clipboard relay URL");
        }
        EXPECT_EQ(f.relay->generation(), 0u) << "no thread ran";
    }
}

TEST(ClipboardRelay, WhichEndsReconnect) {
    struct Case {
        const char* name;
        std::deque<std::uint32_t> statuses;
        std::vector<Incoming> frames;
        int runs;  // runs before the relay gave up, once the script is through
        std::string failure;
        std::size_t forwarded = 0;  // broker texts that reached the worker side
        std::uint64_t dropped = 0;  // broker texts dropped on their own
    };
    const std::string exact = R"({"type":"clipboard.pad","p":")" + std::string(65000 - 31, 'a') + "\"}";
    ASSERT_EQ(exact.size(), 65000u);
    // After a dropped message the channel still carries the next, and ends on a final close.
    const Incoming ready = Incoming::text(R"({"type":"clipboard.ready"})");
    const Incoming bye = Incoming::close(4000, "bye");
    const std::vector<Case> cases = {
        {"503 is retried", {503, 401}, {}, 2, "Clipboard relay unavailable"},
        {"401 is not", {401}, {}, 1, "Clipboard relay unavailable"},
        // A frame that cannot be skipped ends the connection, and the relay reconnects.
        {"a binary frame ends the connection", {101, 401}, {Incoming::text("{}", kWebSocketBinaryMessage)}, 2,
         "Clipboard relay unavailable"},
        // A message past the bound, a whole message that is no JSON or not of the clipboard,
        // ends only itself.
        {"65000 bytes pass, 65001 are dropped", {}, {Incoming::text(exact), Incoming::text(exact + " "), ready, bye}, 1, "", 2, 1},
        {"70000 bytes are dropped", {}, {Incoming::text(exact + std::string(5000, ' ')), ready, bye}, 1, "", 1, 1},
        {"another type is dropped", {}, {Incoming::text(R"({"type":"clip.packet"})"), ready, bye}, 1, "", 1, 1},
        {"no type is dropped", {}, {Incoming::text(R"({"x":1})"), ready, bye}, 1, "", 1, 1},
        {"a type that is no text is dropped", {}, {Incoming::text(R"({"type":["clipboard.ready"]})"), ready, bye}, 1, "", 1, 1},
        {"a type without its dot is dropped", {}, {Incoming::text(R"({"type":"clipboard"})"), ready, bye}, 1, "", 1, 1},
        {"not JSON is dropped", {}, {Incoming::text("{"), ready, bye}, 1, "", 1, 1},
        {"JSON and more is dropped", {}, {Incoming::text(R"({"type":"clipboard.ready"} {})"), ready, bye}, 1, "", 1, 1},
        {"not an object is dropped", {}, {Incoming::text(R"(["clipboard.ready"])"), ready, bye}, 1, "", 1, 1},
        {"JSON beyond the parser's depth is dropped",
         {},
         {Incoming::text(R"({"type":"clipboard.ready","x":)" + std::string(17, '[') + std::string(17, ']') + "}"), ready, bye},
         1,
         "",
         1,
         1},
        {"a lone surrogate outside a file list is dropped",
         {},
         {Incoming::text(R"({"type":"clipboard.read","requestId":"r1","x":"\ud83d"})"), ready, bye},
         1,
         "",
         1,
         1},
        {"a message split in fragments is dropped whole",
         {},
         {Incoming::text(std::string(20000, '[')), ready, bye},
         1,
         "",
         1,
         1},
        {"a channel error with a retryable reason",
         {101, 401},
         {Incoming::text(R"({"type":"clipboard.error","reason":"clipboard_timeout"})"), Incoming::close(1000, "")},
         2,
         "Clipboard relay unavailable"},
        {"a channel error with another reason",
         {},
         {Incoming::text(R"({"type":"clipboard.error","reason":"clipboard_denied"})"), Incoming::close(1000, "")},
         1,
         ""},
        {"an error with a request id changes nothing",
         {101, 401},
         {Incoming::text(R"({"type":"clipboard.error","requestId":"r","reason":"x"})"), Incoming::close(1001, "")},
         2,
         "Clipboard relay unavailable"},
        {"a close with a retryable reason", {101, 401}, {Incoming::close(4000, "clipboard_transport_closed")}, 2, ""},
        {"a close with another reason", {}, {Incoming::close(4000, "bye")}, 1, ""},
        {"a transient read error", {101, 401}, {Incoming::failure(kWinHttpTimeout)}, 2, ""},
        {"another read error", {}, {Incoming::failure(5)}, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayFixture f;
        f.broker.statuses = c.statuses;
        for (const Incoming& frame : c.frames) f.broker.push(frame);
        f.start();
        ASSERT_TRUE(f.received.waitClosings(c.runs));
        f.relay->stop();  // joins: the relay has given up or is stopped here
        EXPECT_EQ(f.received.closings, c.runs);
        if (c.forwarded != 0) {
            EXPECT_EQ(f.received.texts.size() - f.received.closings, c.forwarded);
        }
        EXPECT_EQ(f.relay->droppedMessages(), c.dropped);
        if (!c.failure.empty()) {
            EXPECT_EQ(f.relay->lastFailure().rfind(c.failure, 0), 0u) << f.relay->lastFailure();
        }
    }
}

// A frame that cannot be skipped ends that connection with its failure; the next connection of
// the relay carries the session's clipboard on.
TEST(ClipboardRelay, AFrameThatCannotBeSkippedEndsItsConnectionAndTheNextGoesOn) {
    struct Case {
        const char* name;
        Incoming frame;
        const char* failure;
    };
    const Case cases[] = {
        {"a binary frame", Incoming::text("{}", kWebSocketBinaryMessage), "Non-JSON clipboard relay payload"},
        {"a binary fragment", Incoming::text("{}", kWebSocketBinaryFragment), "Non-JSON clipboard relay payload"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayFixture f;
        f.broker.push(c.frame);
        f.start();
        ASSERT_TRUE(f.received.waitClosings(1));
        // The next run waits in its first receive: the last failure is still the first run's.
        EXPECT_EQ(f.relay->lastFailure(), c.failure);
        f.broker.pushText(R"({"type":"clipboard.ready"})");
        ASSERT_TRUE(f.received.waitTexts(2));
        f.relay->stop();
        EXPECT_EQ(f.received.texts[1], (std::pair<std::uint64_t, std::string>{2, R"({"type":"clipboard.ready"})"}));
        EXPECT_EQ(f.relay->droppedMessages(), 0u);
    }
}

TEST(ClipboardRelay, AFailedSendEndsTheRunAndOnlyATransientOneReconnects) {
    struct Case {
        const char* name;
        std::uint32_t error;
        int runs;
    };
    for (const Case& c : {Case{"a transient send error", kWinHttpConnectionError, 2}, Case{"another send error", 5, 1}}) {
        SCOPED_TRACE(c.name);
        RelayFixture f;
        f.broker.statuses = {101, 401};  // a second run is refused, and then the relay ends
        f.broker.sendErrors.push_back(c.error);
        f.broker.pushText(R"({"type":"clipboard.ready"})");
        f.start();
        ASSERT_TRUE(f.received.waitTexts(1));
        f.relay->queueForClient(1, R"({"type":"clipboard.x"})");
        ASSERT_TRUE(f.received.waitClosings(c.runs));
        f.relay->stop();
        EXPECT_EQ(f.received.closings, c.runs);
        EXPECT_TRUE(f.broker.sent.empty());
    }
}

TEST(ClipboardRelay, TextsFromTheWorkerAreBounded) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
        bool overflow;
    };
    const Case cases[] = {
        {"65000 bytes are queued", {65000}, false},
        {"65001 bytes end the relay", {65001}, true},
        {"192 texts are queued", std::vector<std::size_t>(192, 10), false},
        {"the 193rd ends the relay", std::vector<std::size_t>(193, 10), true},
        // 192 texts of the largest size are 12 480 000 bytes: the count bound always ends the
        // queue before the 12 582 912-byte bound can.
        {"192 texts of 65000 bytes are queued", std::vector<std::size_t>(192, 65000), false},
        {"a 193rd text of 65000 bytes ends the relay", std::vector<std::size_t>(193, 65000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayFixture f;
        ASSERT_NO_FATAL_FAILURE(f.startWithASendHeld());
        f.relay->queueForClient(2, "dropped: another generation");
        for (std::size_t size : c.sizes) f.relay->queueForClient(1, std::string(size, 'x'));
        EXPECT_EQ(f.relay->overflowed(), c.overflow);
        f.relay->stop();
        EXPECT_EQ(f.received.closings, 1) << "an overflow is never reconnected";
    }
}

// A burst of requests the worker refuses brings a burst of answers, more than the queue holds
// while the broker is slow to read: the answers beyond the first 128 places are dropped and
// counted, the channel stays up, and what the worker sends next (its own report, a later
// transfer's answer) is carried.
TEST(ClipboardRelay, ABurstOfAnswersCostsOnlyTheSurplusAnswers) {
    RelayFixture f;
    ASSERT_NO_FATAL_FAILURE(f.startWithASendHeld());
    // As the worker writes them: members in name order.
    constexpr int kBurst = 2000;
    for (int i = 0; i < kBurst; ++i)
        f.relay->queueForClient(1, R"({"reason":"clipboard_write_failed","requestId":"odd-)" + std::to_string(i) +
                                       R"(","type":"clipboard.error"})");
    EXPECT_FALSE(f.relay->overflowed());
    EXPECT_EQ(f.relay->droppedAnswers(), static_cast<std::uint64_t>(kBurst) - kClipboardRelayAnswerRoom);
    const std::string report = R"({"type":"clipboard.changed","sequence":7})";
    const std::string applied = R"({"requestId":"later","type":"clipboard.applied"})";
    f.relay->queueForClient(1, report);
    f.broker.releaseSends();
    ASSERT_TRUE(f.broker.waitSent(kClipboardRelayAnswerRoom + 2));
    f.relay->queueForClient(1, applied);
    ASSERT_TRUE(f.broker.waitSent(kClipboardRelayAnswerRoom + 3));
    f.relay->stop();
    ASSERT_EQ(f.broker.sent.size(), kClipboardRelayAnswerRoom + 3);
    EXPECT_EQ(f.broker.sent[kClipboardRelayAnswerRoom].second,
              R"({"reason":"clipboard_write_failed","requestId":"odd-127","type":"clipboard.error"})");
    EXPECT_EQ(f.broker.sent[kClipboardRelayAnswerRoom + 1].second, report);
    EXPECT_EQ(f.broker.sent[kClipboardRelayAnswerRoom + 2].second, applied);
    EXPECT_EQ(f.received.closings, 1) << "only the stop ended the run";
    EXPECT_EQ(f.broker.runs, 1);
}

TEST(ClipboardRelay, LongTextsGoInUtf8SafeFragments) {
    RelayFixture f;
    f.broker.pushText(R"({"type":"clipboard.ready"})");
    f.start();
    ASSERT_TRUE(f.received.waitTexts(1));
    std::string text(9000, 'a');
    text[8191] = '\xC3';  // bytes 8191 and 8192 form one character
    text[8192] = '\xA9';
    f.relay->queueForClient(1, text);
    f.relay->queueForClient(1, std::string(8192, 'b'));
    ASSERT_TRUE(f.broker.waitSent(3));
    f.relay->stop();
    ASSERT_EQ(f.broker.sent.size(), 3u);
    EXPECT_EQ(f.broker.sent[0].first, kWebSocketUtf8Fragment);
    EXPECT_EQ(f.broker.sent[0].second.size(), 8191u);
    EXPECT_EQ(f.broker.sent[1].first, kWebSocketUtf8Message);
    EXPECT_EQ(f.broker.sent[1].second.size(), 809u);
    EXPECT_EQ(f.broker.sent[2].first, kWebSocketUtf8Message);
    EXPECT_EQ(f.broker.sent[2].second.size(), 8192u);
}

}  // namespace
}  // namespace host
