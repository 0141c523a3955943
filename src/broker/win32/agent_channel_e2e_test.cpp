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

namespace host {
namespace {

bool underWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Wine maps drive Z: to the Unix root, so the broker writes its files under /tmp and the test
// reads them as Z:\tmp\... . Wine cannot end a Unix process it started: the broker's own
// lifetime ends it.
struct TestBroker : testing::ChannelLog {
    std::uint16_t port = 0;
    std::string unixFolder;
    std::string skipReason;

    TestBroker(const std::string& script, const std::string& ack, double lifetime) {
        if (!underWine()) {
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
const auto timeOf = testing::channelEventTime;

TEST(WinHttpChannelE2e, HandshakeCapabilitiesHeartbeatsAndFastReconnect) {
    TestBroker broker("[{\"sleep\": 12}, {\"close\": 1012}]", "{}", 45);
    if (!broker.skipReason.empty()) GTEST_SKIP() << broker.skipReason;
    ASSERT_NE(broker.port, 0);
    Host host(broker.port);
    ASSERT_EQ(broker.waitFor("\"event\": \"handshake\", \"ok\": true", 1, 20).size(), 1u) << "both headers present";
    ASSERT_EQ(broker.waitFor("\"type\": \"host.capabilities\"", 1, 10).size(), 1u);
    for (int i = 0; i < 100 && host.broker.phase != 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(host.broker.phase, 3) << "online after the accepting acknowledgement";
    EXPECT_GE(broker.waitFor("\"type\": \"host.heartbeat\"", 1, 20).size(), 1u);

    const auto closed = broker.waitFor("\"close\": 1012", 1, 20);
    ASSERT_EQ(closed.size(), 1u);
    const auto again = broker.waitFor("\"event\": \"handshake\", \"ok\": true", 2, 10);
    ASSERT_EQ(again.size(), 2u);
    const double delay = timeOf(again[1]) - timeOf(closed[0]);
    EXPECT_GE(delay, 0.15);
    EXPECT_LE(delay, 2.0);
}

TEST(WinHttpChannelE2e, OversizedTextGetsAClosingNoticeAndAReconnect) {
    TestBroker broker("[{\"sendPadded\": 65536}, {\"sendPadded\": 65537}]",
                      "{\"closingProtocol\": \"host-closing-v1\"}", 40);
    if (!broker.skipReason.empty()) GTEST_SKIP() << broker.skipReason;
    ASSERT_NE(broker.port, 0);
    Host host(broker.port);
    const auto closing = broker.waitFor("host.closing", 1, 20);
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_NE(closing[0].find("protocol_rejected"), std::string::npos);
    EXPECT_EQ(broker.waitFor("\"event\": \"handshake\", \"ok\": true", 2, 15).size(), 2u) << "reconnected";
}

}  // namespace
}  // namespace host
