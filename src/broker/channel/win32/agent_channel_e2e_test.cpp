// The service agent against the loopback test broker's channel endpoint, over WinHTTP's
// WebSocket client. Runs under Wine, which can start the Linux test broker itself; elsewhere
// there is no broker to talk to and the tests skip.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/channel/channel_e2e_testing.h"
#include "broker/channel/win32/wine_peer_testing.h"
#include "foundation/platform/program_runner_testing.h"

namespace host {
namespace {

// The broker writes its files in a folder under /tmp that the test reads through drive Z:.
struct TestBroker : testing::ChannelLog {
    std::uint16_t port = 0;
    std::string unixFolder;
    std::string skipReason;

    TestBroker(const std::string& script, const std::string& ack, double lifetime,
               const std::vector<std::string>& more = {}) {
        if (!runningUnderWine()) {
            skipReason = "the test broker runs on the machine that runs Wine";
            return;
        }
        const testing::WinePeerFolder folder("zorvane-wine-channel");
        unixFolder = folder.unixPath;
        path = folder.path / "channel.jsonl";
        const std::filesystem::path portFile = folder.path / "port.json";
        std::vector<std::string> arguments{"--log", unixFolder + "/channel.jsonl", "--port-file", unixFolder + "/port.json",
                                           "--script", script, "--ack", ack, "--lifetime",
                                           std::to_string(static_cast<int>(lifetime))};
        arguments.insert(arguments.end(), more.begin(), more.end());
        skipReason = testing::startWinePeer("test_broker_channel.py", arguments, folder);
        if (!skipReason.empty()) return;
        for (int i = 0; i < 200 && port == 0; ++i) {
            std::ifstream in(portFile);
            std::string line;
            if (std::getline(in, line)) {
                const auto at = line.find("\"port\": ");
                if (at != std::string::npos) port = static_cast<std::uint16_t>(std::stoi(line.substr(at + 8)));
            }
            if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~TestBroker() {
        if (unixFolder.empty() || std::getenv("KEEP_CHANNEL_LOG") != nullptr) return;
        std::error_code ignored;
        std::filesystem::remove_all(L"Z:" + testing::widenAscii(unixFolder), ignored);
    }
};

using Host = testing::ChannelTestHost;

TEST(WinHttpChannelE2e, HandshakeCapabilitiesHeartbeatsAndFastReconnect) {
    TestBroker broker(testing::kReconnectScript, "{}", 60);
    if (!broker.skipReason.empty()) GTEST_SKIP() << broker.skipReason;
    ASSERT_NE(broker.port, 0);
    Host host(broker.port);
    // Wine's thread scheduling under a loaded test run earns the reconnect some slack.
    testing::checkHandshakeHeartbeatsAndFastReconnect(broker, host, 2.0);
}

TEST(WinHttpChannelE2e, AResetAfterTheCloseKeepsItsCode) {
    TestBroker broker(testing::kCloseThenResetScript, "{}", 30);
    if (!broker.skipReason.empty()) GTEST_SKIP() << broker.skipReason;
    ASSERT_NE(broker.port, 0);
    testing::checkResetAfterTheCloseKeepsItsCode(broker, broker.port);
}

TEST(WinHttpChannelE2e, OversizedTextsAreDroppedAndTheChannelGoesOn) {
    TestBroker broker(testing::kOversizedScript, testing::kOversizedAck, 40);
    if (!broker.skipReason.empty()) GTEST_SKIP() << broker.skipReason;
    ASSERT_NE(broker.port, 0);
    Host host(broker.port);
    testing::checkOversizedTextsAreDropped(broker, host);
}

// Every relay's WebSocket is opened with the host channel's client and time-outs of its own:
// WinHTTP's receive and send time-outs must not end one that is idle.
TEST(WinHttpChannelE2e, AnIdleWebSocketOutlivesItsTimeouts) {
    TestBroker broker(testing::kIdleScript, "{}", 30);
    if (!broker.skipReason.empty()) GTEST_SKIP() << broker.skipReason;
    ASSERT_NE(broker.port, 0);
    testing::checkAnIdleWebSocketOutlivesItsTimeouts(windowsHostChannelAccess(), broker, broker.port);
}

// Under Wine a closed WinHTTP WebSocket does not end a receive waiting on it by itself.
TEST(WinHttpChannelE2e, ACloseEndsAReceiveWaitingOnAnotherThread) {
    TestBroker broker(testing::kSilentScript, "{}", 90);
    if (!broker.skipReason.empty()) GTEST_SKIP() << broker.skipReason;
    ASSERT_NE(broker.port, 0);
    testing::checkACloseEndsAReceiveWaitingOnAnotherThread(windowsHostChannelAccess(), broker, broker.port);
}

// A resize answered while the broker restarts reaches the client after the resume.
TEST(WinHttpChannelE2e, AResizeAnsweredWhileTheChannelIsDownArrivesAfterTheResume) {
    TestBroker broker(testing::kCloseAfterResizeScript, testing::kResumeAck, 20, {"--answer-resume"});
    if (!broker.skipReason.empty()) GTEST_SKIP() << broker.skipReason;
    ASSERT_NE(broker.port, 0);
    testing::checkAResizeAnsweredWhileDownArrivesAfterTheResume(broker, broker.port);
}

// A broker restart's close while media is being sent, again and again: every loss holds the
// stream and every next connection offers it again.
TEST(WinHttpChannelE2e, EveryCloseWhileMediaIsSentIsResumed) {
    TestBroker broker(testing::kCloseDuringMediaScript, testing::kResumeAck, 150, {"--answer-resume", "--quiet"});
    if (!broker.skipReason.empty()) GTEST_SKIP() << broker.skipReason;
    ASSERT_NE(broker.port, 0);
    testing::checkEveryCloseDuringMediaIsResumed(broker, broker.port, 10);
}

// The broker is still writing when the host stops: closed with the broker's bytes unread, the
// connection would end in a reset, and a broker's stack may drop on a reset the notice it had
// not read yet. Each stop ends the connection in order, with the notice read.
TEST(WinHttpChannelE2e, AStopWhileTheBrokerWritesEndsInOrderAfterTheNotice) {
    TestBroker broker("[{\"flood\": 4096}]", testing::kOversizedAck, 240);
    if (!broker.skipReason.empty()) GTEST_SKIP() << broker.skipReason;
    ASSERT_NE(broker.port, 0);
    for (std::size_t run = 1; run <= 20; ++run) {
        SCOPED_TRACE(run);
        {
            Host host(broker.port);
            ASSERT_EQ(broker.waitFor("\"event\": \"flooding\"", run, 20).size(), run);
            host.agent->stop();
        }
        const auto closed = broker.waitFor("\"event\": \"closed\"", run, 20);
        ASSERT_EQ(closed.size(), run);
        EXPECT_NE(closed.back().find("\"peerReset\": false"), std::string::npos) << closed.back();
        EXPECT_EQ(broker.waitFor("\"type\": \"host.closing\"", run, 5).size(), run);
    }
}

// The service's stop closes the channel while its receive waits on a broker that says nothing:
// WinHTTP documents that the close ends that receive, Wine's went on until the broker went. The
// stop ends within a few seconds all the same, long before the broker does.
TEST(WinHttpChannelE2e, AStopEndsWhileTheReceiveWaitsOnASilentBroker) {
    TestBroker broker("[{\"sleep\": 90}]", "{}", 120);
    if (!broker.skipReason.empty()) GTEST_SKIP() << broker.skipReason;
    ASSERT_NE(broker.port, 0);
    Host host(broker.port);
    ASSERT_EQ(broker.waitFor("\"type\": \"host.capabilities\"", 1, 30).size(), 1u);
    const auto asked = std::chrono::steady_clock::now();
    host.agent->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20))
        << "the stop waited for the receive its close should have ended";
}

}  // namespace
}  // namespace host
