// Also in the Windows build: the calls a close leaves behind end on detached threads of the
// mingw-w64 runtime, whose thread storage goes in its own order.
#include "transport/close_ends_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/thread_start_testing.h"

namespace host {
namespace {

using namespace std::chrono_literals;

// A binding whose receive and send wait for the test: either until the socket closes (as
// WinHTTP documents) or, when told to ignore closes (as Wine's receive does), until released.
class WaitingBinding {
public:
    struct Socket {
        explicit Socket(WaitingBinding& b) : binding(b) { ++binding.alive; }
        ~Socket() { --binding.alive; }
        WaitingBinding& binding;
        bool closed = false;
    };

    HostChannelAccess access() {
        HostChannelAccess a;
        a.completeUpgrade = [this](const ChannelHandle&, std::uint32_t& error) -> ChannelHandle {
            error = 0;
            return std::make_shared<Socket>(*this);
        };
        a.receive = [this](const ChannelHandle& socket, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& read,
                           std::uint32_t& type) -> std::uint32_t {
            std::unique_lock lock(mutex);
            auto* s = static_cast<Socket*>(socket.get());
            // Whatever the last receive wrote is as it stands now, when the next one starts.
            if (lastWritten != nullptr) leftBehind.emplace_back(reinterpret_cast<const char*>(lastWritten), lastLength);
            lastWritten = nullptr;
            ++inCalls;
            changed.notify_all();
            changed.wait(lock, [&] { return !incoming.empty() || released || (s->closed && !ignoreClose); });
            --inCalls;
            ++callsEnded;
            changed.notify_all();
            if (incoming.empty()) return 12030;
            const std::string text = std::move(incoming.front());
            incoming.erase(incoming.begin());
            read = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), size));
            std::copy(text.begin(), text.begin() + read, buffer);
            lastWritten = buffer;
            lastLength = read;
            type = kWebSocketUtf8Message;
            return 0;
        };
        a.send = [this](const ChannelHandle& socket, std::uint32_t type, const std::uint8_t* data,
                        std::uint32_t length) -> std::uint32_t {
            std::unique_lock lock(mutex);
            auto* s = static_cast<Socket*>(socket.get());
            ++inCalls;
            changed.notify_all();
            changed.wait(lock, [&] { return !holdSends || released || (s->closed && !ignoreClose); });
            --inCalls;
            ++callsEnded;
            changed.notify_all();
            if (holdSends) return 12030;
            sent.emplace_back(std::to_string(type) + ":" + std::string(reinterpret_cast<const char*>(data), length));
            return 0;
        };
        a.sendFragments = [this](const ChannelHandle&, const HostChannelAccess::Fragment* fragments,
                                 std::size_t count) -> std::uint32_t {
            std::lock_guard lock(mutex);
            for (std::size_t i = 0; i < count; ++i)
                sent.emplace_back(std::to_string(fragments[i].bufferType) + ":" +
                                  std::string(reinterpret_cast<const char*>(fragments[i].data), fragments[i].length));
            return 0;
        };
        a.queryCloseStatus = [](const ChannelHandle& socket, std::uint16_t& code) -> std::uint32_t {
            code = static_cast<Socket*>(socket.get())->closed ? 1000 : 0;
            return 0;
        };
        a.closeHandle = [this](const ChannelHandle& socket) {
            std::lock_guard lock(mutex);
            ++closes;
            static_cast<Socket*>(socket.get())->closed = true;
            changed.notify_all();
        };
        a.drainAndClose = [this](const ChannelHandle& socket) {
            std::unique_lock lock(mutex);
            ++drains;
            static_cast<Socket*>(socket.get())->closed = true;
            changed.notify_all();
            // A drain that waits for the pending receive to see the close, as the Windows
            // binding's does, never ends while that receive ignores it.
            changed.wait(lock, [&] { return inCalls == 0 || released; });
            ++drainsEnded;
            changed.notify_all();
        };
        return a;
    }

    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool waitInCalls(int count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return inCalls == count; });
    }
    bool waitCallsEnded(int count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return callsEnded >= count && inCalls == 0; });
    }
    void push(std::string text) {
        std::lock_guard lock(mutex);
        incoming.push_back(std::move(text));
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> incoming;
    std::vector<std::string> sent;
    std::vector<std::string> leftBehind;
    const std::uint8_t* lastWritten = nullptr;
    std::size_t lastLength = 0;
    bool ignoreClose = false;
    bool holdSends = false;
    bool released = false;
    int inCalls = 0;
    int callsEnded = 0;
    int closes = 0;
    int drains = 0;
    int drainsEnded = 0;
    std::atomic<int> alive{0};
};

ChannelHandle upgrade(const HostChannelAccess& access) {
    std::uint32_t error = 0;
    return access.completeUpgrade(nullptr, error);
}

template <typename Clock = std::chrono::steady_clock>
auto took(const std::function<void()>& step) {
    const auto start = Clock::now();
    step();
    return Clock::now() - start;
}

TEST(CloseEndsPendingCalls, AReceiveAndASendThatIgnoreTheCloseEndWithIt) {
    struct Case {
        const char* name;
        bool drain;  // closed through drainAndClose instead of closeHandle
    };
    for (const Case c : {Case{"closeHandle", false}, Case{"drainAndClose", true}}) {
        SCOPED_TRACE(c.name);
        WaitingBinding binding;
        binding.ignoreClose = true;
        binding.holdSends = true;
        const HostChannelAccess access = closeEndsPendingCalls(binding.access());
        ChannelHandle socket = upgrade(access);
        ASSERT_TRUE(socket);

        auto received = std::async(std::launch::async, [&] {
            // The caller's buffer goes with the call: a late read must land elsewhere.
            std::vector<std::uint8_t> buffer(64, 0xEE);
            std::uint32_t read = 0, type = 0;
            const std::uint32_t result = access.receive(socket, buffer.data(), 64, read, type);
            return std::make_pair(result, buffer);
        });
        auto sending = std::async(std::launch::async, [&] {
            const std::string text = "held";
            return access.send(socket, kWebSocketUtf8Message, reinterpret_cast<const std::uint8_t*>(text.data()),
                               static_cast<std::uint32_t>(text.size()));
        });
        ASSERT_TRUE(binding.waitInCalls(2)) << "both calls reached the binding";

        const auto closing = took([&] { c.drain ? access.drainAndClose(socket) : access.closeHandle(socket); });
        EXPECT_LT(closing, std::chrono::milliseconds(kChannelDrainMs + 2 * kCallsAfterCloseWaitMs + 2000));
        ASSERT_EQ(received.wait_for(5s), std::future_status::ready) << "the receive outlived the close";
        ASSERT_EQ(sending.wait_for(5s), std::future_status::ready) << "the send outlived the close";
        const auto [result, buffer] = received.get();
        EXPECT_EQ(result, kWinHttpOperationCancelled);
        EXPECT_EQ(sending.get(), kWinHttpOperationCancelled);
        // Later calls are refused at once.
        std::uint8_t byte = 0;
        std::uint32_t read = 0, type = 0;
        EXPECT_EQ(access.receive(socket, &byte, 1, read, type), kWinHttpOperationCancelled);

        // The caller lets go; the binding's calls end later, and take their socket with them.
        socket.reset();
        EXPECT_EQ(binding.alive.load(), 1) << "the calls still under way hold the binding's socket";
        binding.push("late");
        binding.release();
        ASSERT_TRUE(binding.waitCallsEnded(2));
        if (c.drain) {
            std::unique_lock lock(binding.mutex);
            ASSERT_TRUE(binding.changed.wait_for(lock, 5s, [&] { return binding.drainsEnded == 1; }));
        }
        for (int i = 0; i < 500 && binding.alive.load() != 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(binding.alive.load(), 0) << "the late calls kept the binding's socket";
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, 0xEE)) << "nothing reached the caller's buffer";
    }
}

// With a binding that keeps its promise, every call of the socket has left the binding when the
// close returns, so whoever owns the binding may let it go.
TEST(CloseEndsPendingCalls, ACloseReturnsOnceTheCallsLeftTheBinding) {
    WaitingBinding binding;
    binding.holdSends = true;
    const HostChannelAccess access = closeEndsPendingCalls(binding.access());
    ChannelHandle socket = upgrade(access);
    auto received = std::async(std::launch::async, [&] {
        std::uint8_t buffer[8];
        std::uint32_t read = 0, type = 0;
        return access.receive(socket, buffer, sizeof buffer, read, type);
    });
    auto sending = std::async(std::launch::async, [&] {
        const std::uint8_t byte = 1;
        return access.send(socket, kWebSocketBinaryMessage, &byte, 1);
    });
    ASSERT_TRUE(binding.waitInCalls(2));
    access.closeHandle(socket);
    {
        std::lock_guard lock(binding.mutex);
        EXPECT_EQ(binding.inCalls, 0);
        EXPECT_EQ(binding.closes, 1);
    }
    EXPECT_NE(received.get(), 0u);
    EXPECT_NE(sending.get(), 0u);
    access.closeHandle(socket);
    std::lock_guard lock(binding.mutex);
    EXPECT_EQ(binding.closes, 1) << "the binding's socket is closed once";
}

TEST(CloseEndsPendingCalls, MessagesPassUnchangedAndLeaveNoCopyBehind) {
    WaitingBinding binding;
    const HostChannelAccess access = closeEndsPendingCalls(binding.access());
    EXPECT_TRUE(access.closeEndsPendingCalls);
    const HostChannelAccess twice = closeEndsPendingCalls(access);
    ChannelHandle socket = upgrade(twice);
    const std::string secret = "{\"type\":\"udp.grant\",\"ticket\":\"s3cr3t-ticket\"}";
    binding.push(secret);
    binding.push("{\"type\":\"ping\"}");
    std::vector<std::uint8_t> buffer(128);
    std::uint32_t read = 0, type = 0;
    ASSERT_EQ(twice.receive(socket, buffer.data(), 128, read, type), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), read), secret);
    EXPECT_EQ(type, static_cast<std::uint32_t>(kWebSocketUtf8Message));
    ASSERT_EQ(twice.receive(socket, buffer.data(), 128, read, type), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), read), "{\"type\":\"ping\"}");
    {
        std::lock_guard lock(binding.mutex);
        ASSERT_EQ(binding.leftBehind.size(), 1u);
        EXPECT_EQ(binding.leftBehind[0].find("s3cr3t"), std::string::npos) << "the grant stayed in the lane's buffer";
    }

    // 20000 bytes go as fragments in order, through the binding's whole-message send.
    std::string large(20000, 'x');
    large[0] = 'a';
    large.back() = 'z';
    ASSERT_EQ(sendWebSocketMessage(twice, socket, true, reinterpret_cast<const std::uint8_t*>(large.data()), large.size()),
              0u);
    const std::uint8_t small[] = {1, 2, 3};
    ASSERT_EQ(twice.send(socket, kWebSocketBinaryMessage, small, 3), 0u);
    std::uint16_t code = 7;
    EXPECT_EQ(twice.queryCloseStatus(socket, code), 0u);
    EXPECT_EQ(code, 0u);
    twice.closeHandle(socket);
    {
        std::lock_guard lock(binding.mutex);
        ASSERT_EQ(binding.sent.size(), 4u);
        std::string joined;
        for (std::size_t i = 0; i < 3; ++i) joined += binding.sent[i].substr(2);
        EXPECT_EQ(joined, large);
        EXPECT_EQ(binding.sent[0].substr(0, 2), "3:");
        EXPECT_EQ(binding.sent[2].substr(0, 2), "2:");
        EXPECT_EQ(binding.sent[3], std::string("0:") + std::string(reinterpret_cast<const char*>(small), 3));
    }
    // Another handle (no socket of the decorated upgrade) goes to the binding unchanged.
    auto other = std::make_shared<WaitingBinding::Socket>(binding);
    twice.closeHandle(other);
    EXPECT_TRUE(other->closed);
}

// Where no thread can be started for a call, the call is made on its caller's thread, as the
// binding makes it: the socket works as it did without the decoration.
TEST(CloseEndsPendingCalls, ACallWithoutAThreadOfItsOwnIsMadeByItsCaller) {
    WaitingBinding binding;
    const HostChannelAccess access = closeEndsPendingCalls(binding.access());
    ChannelHandle socket = upgrade(access);
    testing::RefusedThreadStarts refusedReceive(ThreadRole::socketReceive, 1);
    testing::RefusedThreadStarts refusedSend(ThreadRole::socketSend, 1);
    binding.push("{\"type\":\"ping\"}");
    std::uint8_t buffer[32];
    std::uint32_t read = 0, type = 0;
    ASSERT_EQ(access.receive(socket, buffer, sizeof buffer, read, type), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), read), "{\"type\":\"ping\"}");
    const std::uint8_t byte = 7;
    EXPECT_EQ(access.send(socket, kWebSocketBinaryMessage, &byte, 1), 0u);
    EXPECT_EQ(refusedReceive.left(), 0u);
    EXPECT_EQ(refusedSend.left(), 0u);
    access.closeHandle(socket);
    std::lock_guard lock(binding.mutex);
    EXPECT_EQ(binding.sent, std::vector<std::string>{"0:" + std::string(1, '\x07')});
}

// A binding's call that throws throws to its caller, as it would without the decoration, and
// the socket's next calls still work: a throw on the call's own thread would end the process,
// and one made on its caller's thread (no thread to spare) would leave the lane taken for good.
TEST(CloseEndsPendingCalls, ACallThatThrowsThrowsToItsCaller) {
    struct Case {
        const char* name;
        std::uint32_t refusedStarts;  // of each lane's thread
    };
    const Case cases[] = {{"on the socket's own threads", 0}, {"on the caller's thread", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaitingBinding binding;
        HostChannelAccess throwing = binding.access();
        std::atomic<int> throws{1};
        throwing.receive = [inner = throwing.receive, &throws](const ChannelHandle& socket, std::uint8_t* buffer,
                                                                std::uint32_t size, std::uint32_t& read,
                                                                std::uint32_t& type) -> std::uint32_t {
            if (throws.fetch_sub(1) > 0) throw std::invalid_argument("a frame the binding cannot read");
            return inner(socket, buffer, size, read, type);
        };
        throwing.send = [inner = throwing.send](const ChannelHandle& socket, std::uint32_t type,
                                                const std::uint8_t* data, std::uint32_t length) -> std::uint32_t {
            if (length == 0) throw std::length_error("nothing to send");
            return inner(socket, type, data, length);
        };
        const HostChannelAccess access = closeEndsPendingCalls(throwing);
        ChannelHandle socket = upgrade(access);
        testing::RefusedThreadStarts refusedReceive(ThreadRole::socketReceive, c.refusedStarts);
        testing::RefusedThreadStarts refusedSend(ThreadRole::socketSend, c.refusedStarts);
        std::uint8_t buffer[32];
        std::uint32_t read = 0, type = 0;
        EXPECT_THROW(access.receive(socket, buffer, sizeof buffer, read, type), std::invalid_argument);
        EXPECT_THROW(access.send(socket, kWebSocketBinaryMessage, buffer, 0), std::length_error);
        EXPECT_EQ(refusedReceive.left(), 0u);
        EXPECT_EQ(refusedSend.left(), 0u);
        binding.push("{\"type\":\"ping\"}");
        ASSERT_EQ(access.receive(socket, buffer, sizeof buffer, read, type), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), read), "{\"type\":\"ping\"}");
        const std::uint8_t byte = 7;
        EXPECT_EQ(access.send(socket, kWebSocketBinaryMessage, &byte, 1), 0u);
        access.closeHandle(socket);
    }
}

}  // namespace
}  // namespace host
