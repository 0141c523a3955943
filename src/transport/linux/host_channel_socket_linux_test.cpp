#include <gtest/gtest.h>

#include "transport/host_channel_socket.h"

namespace host {
namespace {

// A name lookup slower than its time-out must fail the request, not the process: the time-out
// once closed a socket that did not exist yet.
TEST(LinuxChannelSocket, NameLookupPastItsTimeoutFailsTheRequest) {
    const HostChannelAccess access = linuxHostChannelAccess();
    ChannelTimeouts timeouts;
    timeouts.resolveMs = 1;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::uint32_t error = 0;
        const ChannelHandle session = access.openSession(u"test", timeouts, error);
        ASSERT_EQ(error, 0u);
        const ChannelHandle connection = access.connect(session, u"zorvane-no-such-host.invalid", 443, error);
        ASSERT_EQ(error, 0u);
        const ChannelHandle request = access.openRequest(connection, u"/api/v1/hosts/channel", true, error);
        ASSERT_EQ(error, 0u);
        const std::uint32_t sent = access.sendRequest(request, u"Authorization: Host secret\r\n");
        EXPECT_TRUE(sent == kWinHttpTimeout || sent == kWinHttpNameNotResolved) << sent;
        EXPECT_NE(access.receiveResponse(request), 0u);
    }
}

}  // namespace
}  // namespace host
