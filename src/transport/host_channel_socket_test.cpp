// The fragmenting send that every WebSocket writer of the host uses. Also in the Windows build:
// there the writers are threads that end with their connections, and what a thread keeps in its
// own storage is destroyed by the runtime after it has freed that storage.
#include "transport/host_channel_socket.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "foundation/crypto/released_blocks_testing.h"

namespace host {
namespace {

struct Sent {
    std::uint32_t bufferType;
    std::uint32_t length;
};

// A relay's writer sends messages of several fragments, then its connection ends and the thread
// with it: threads that did so end cleanly, round after round, and each message went out whole.
TEST(WebSocketMessageSend, WritersThatSentFragmentedMessagesEnd) {
    struct Case {
        const char* name;
        bool wholeMessageSend;
    };
    const Case cases[] = {{"one call for all fragments", true}, {"one call per fragment", false}};
    const std::vector<std::uint8_t> message(2 * kWebSocketFragmentBytes + 100, 0x41);
    const std::vector<Sent> expected = {{kWebSocketBinaryFragment, kWebSocketFragmentBytes},
                                        {kWebSocketBinaryFragment, kWebSocketFragmentBytes},
                                        {kWebSocketBinaryMessage, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex lock;
        std::vector<std::vector<Sent>> calls;
        HostChannelAccess access;
        access.send = [&](const ChannelHandle&, std::uint32_t type, const std::uint8_t*, std::uint32_t length) {
            std::lock_guard<std::mutex> hold(lock);
            calls.push_back({{type, length}});
            return 0u;
        };
        if (c.wholeMessageSend) {
            access.sendFragments = [&](const ChannelHandle&, const HostChannelAccess::Fragment* fragments,
                                       std::size_t count) {
                std::vector<Sent> call;
                for (std::size_t i = 0; i < count; ++i) call.push_back({fragments[i].bufferType, fragments[i].length});
                std::lock_guard<std::mutex> hold(lock);
                calls.push_back(call);
                return 0u;
            };
        }
        const ChannelHandle socket(static_cast<void*>(&access), [](void*) {});
        host::testing::UnknownBlockReleaseWatch unknown;
        for (int round = 0; round < 8; ++round) {
            std::vector<std::thread> writers;
            for (int i = 0; i < 4; ++i)
                writers.emplace_back([&] {
                    for (int m = 0; m < 3; ++m)
                        EXPECT_EQ(sendWebSocketMessage(access, socket, false, message.data(), message.size()), 0u);
                });
            for (std::thread& t : writers) t.join();
        }
        EXPECT_EQ(unknown.count(), 0) << "an ending writer released memory it read from freed storage";
        constexpr std::size_t messages = 8 * 4 * 3;
        std::size_t fragments = 0, ends = 0, bytes = 0;
        for (const std::vector<Sent>& call : calls) {
            if (c.wholeMessageSend) {
                ASSERT_EQ(call.size(), expected.size());
                for (std::size_t i = 0; i < call.size(); ++i) {
                    EXPECT_EQ(call[i].bufferType, expected[i].bufferType) << i;
                    EXPECT_EQ(call[i].length, expected[i].length) << i;
                }
            }
            for (const Sent& part : call) {
                (part.bufferType == kWebSocketBinaryFragment ? fragments : ends) += 1;
                bytes += part.length;
            }
        }
        EXPECT_EQ(calls.size(), c.wholeMessageSend ? messages : messages * expected.size());
        EXPECT_EQ(fragments, 2 * messages);
        EXPECT_EQ(ends, messages);
        EXPECT_EQ(bytes, messages * message.size());
    }
}

}  // namespace
}  // namespace host
