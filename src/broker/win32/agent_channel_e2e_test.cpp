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

#include "broker/channel_e2e_testing.h"
#include "foundation/program_runner_testing.h"

namespace host {
namespace {

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Wine maps drive Z: to the Unix root, so the broker writes its files under /tmp and the test
// reads them as Z:\tmp\... . Wine cannot end a Unix process it started: the broker's own
// lifetime ends it.
struct TestBroker : testing::ChannelLog {
    std::uint16_t port = 0;
    std::string unixFolder;
    std::string skipReason;

    TestBroker(const std::string& script, const std::string& ack, double lifetime) {
        if (!runningUnderWine()) {
            skipReason = "the test broker runs on the machine that runs Wine";
            return;
        }
        unixFolder = "/tmp/zorvane-wine-channel-" + std::to_string(GetCurrentProcessId()) + "-" +
                     std::to_string(GetTickCount64());
        const std::filesystem::path folder = L"Z:" + widen(unixFolder);
        std::filesystem::create_directories(folder);
        path = folder / "channel.jsonl";
        const std::filesystem::path portFile = folder / "port.json";
        const std::string tool = std::string(ZORVANE_SOURCE_DIR) + "/tools/test_broker_channel.py";
        auto quoted = [](const std::string& text) {
            std::string out = "\"";
            for (char c : text) {
                if (c == '"') out += '\\';
                out += c;
            }
            return out + "\"";
        };
        std::wstring command = L"/usr/bin/python3 " + widen(quoted(tool)) + L" --log " +
                               widen(unixFolder + "/channel.jsonl") + L" --port-file " +
                               widen(unixFolder + "/port.json") + L" --script " + widen(quoted(script)) +
                               L" --ack " + widen(quoted(ack)) + L" --lifetime " +
                               std::to_wstring(static_cast<int>(lifetime));
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(L"/usr/bin/python3", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &process)) {
            skipReason = "python3 could not be started: error " + std::to_string(GetLastError());
            return;
        }
        if (process.hThread != nullptr) CloseHandle(process.hThread);
        if (process.hProcess != nullptr) CloseHandle(process.hProcess);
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
        std::filesystem::remove_all(L"Z:" + widen(unixFolder), ignored);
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

TEST(WinHttpChannelE2e, OversizedTextGetsAClosingNoticeAndAReconnect) {
    TestBroker broker(testing::kOversizedScript, testing::kOversizedAck, 40);
    if (!broker.skipReason.empty()) GTEST_SKIP() << broker.skipReason;
    ASSERT_NE(broker.port, 0);
    Host host(broker.port);
    testing::checkOversizedTextClosing(broker, host);
}

}  // namespace
}  // namespace host
