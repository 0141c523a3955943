// The UDP leg on Winsock, its events and its high-resolution timer, against the Python relay and
// client of tools/. Runs under Wine, which can start the Linux peer itself; elsewhere there is no
// peer and the test skips. Wine's bcrypt has no curve25519, so the host's agreement is the fixed
// stand-in and the peer is told its secret; the key schedule, AES-GCM and the road are real.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "broker/udp_leg_testing.h"
#include "broker/udp_testing.h"
#include "foundation/text.h"
#include "foundation/program_runner_testing.h"

namespace host {
namespace {

using namespace testing;

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Wine maps drive Z: to the Unix root: the peer appends its events to a file under /tmp and
// follows a commands file there. Wine cannot end a Unix process it started: the peer's own
// lifetime ends it.
class FilePeer : public UdpPeerLink {
public:
    FilePeer() {
        if (!runningUnderWine()) {
            skipReason = "the test relay runs on the machine that runs Wine";
            return;
        }
        unixFolder_ = "/tmp/zorvane-wine-udp-" + std::to_string(GetCurrentProcessId()) + "-" +
                      std::to_string(GetTickCount64());
        folder_ = L"Z:" + widen(unixFolder_);
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ / "commands.jsonl").flush();
        const std::string tool = std::string(ZORVANE_SOURCE_DIR) + "/tools/test_udp_relay.py";
        std::wstring command = L"/usr/bin/python3 \"" + widen(tool) + L"\" --ticket " + widen(kLegTicket) + L" --id " +
                               widen(kLegId) + L" --session " + widen(kLegSession) + L" --lifetime 60 --events " +
                               widen(unixFolder_ + "/events.jsonl") + L" --commands " +
                               widen(unixFolder_ + "/commands.jsonl") + L" --fixed-agreement " +
                               widen(lowerHex(kFixedSharedSecret));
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
        if (auto ready = waitForEvent("ready", std::chrono::seconds(30)))
            port = static_cast<std::uint16_t>(jsonNumber(&jsonMember(&*ready, "port"), 0));
    }
    ~FilePeer() override {
        if (unixFolder_.empty()) return;
        command(R"({"cmd":"quit"})");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    void command(const std::string& json) override {
        std::ofstream out(folder_ / "commands.jsonl", std::ios::app | std::ios::binary);
        out << json << "\n";
    }

    std::optional<Json> waitForEvent(const std::string& event, std::chrono::milliseconds timeout) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            read();
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                if (jsonString(&jsonMember(&*it, "event")) == event) {
                    Json found = std::move(*it);
                    events_.erase(it);
                    return found;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

    std::string skipReason;
    std::uint16_t port = 0;

private:
    // New complete lines of the events file.
    void read() {
        std::ifstream in(folder_ / "events.jsonl", std::ios::binary);
        in.seekg(static_cast<std::streamoff>(position_));
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) break;  // a line still being written
            position_ += line.size() + 1;
            try {
                events_.push_back(parseControlJson(line));
            } catch (const std::exception&) {
            }
        }
    }

    std::string unixFolder_;
    std::filesystem::path folder_;
    std::size_t position_ = 0;
    std::vector<Json> events_;
};

TEST(WinsockUdpLegE2e, BindKeysMediaAndFallbackOverWinsock) {
    FilePeer peer;
    if (!peer.skipReason.empty()) GTEST_SKIP() << peer.skipReason;
    ASSERT_NE(peer.port, 0);
    const UdpCryptoAccess crypto = fixedAgreementCrypto();
    LegCalls calls;
    legClockOffsetUs = 0;
    auto leg = startTestLeg(peer.port, calls, &crypto);
    ASSERT_TRUE(leg);
    LegFrames frames;
    checkKeyedRoad(peer, *leg, calls, frames);
    checkSilentClientFallsBack(peer, *leg, calls, frames);
    leg->close();
    EXPECT_TRUE(leg->waitFinished(5000));
}

}  // namespace
}  // namespace host
