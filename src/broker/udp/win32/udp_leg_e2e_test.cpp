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

#include "broker/udp/udp_leg_testing.h"
#include "broker/udp/udp_testing.h"
#include "broker/channel/win32/wine_peer_testing.h"
#include "foundation/text/text.h"
#include "foundation/platform/program_runner_testing.h"

namespace host {
namespace {

using namespace testing;

// The peer appends its events to a file in a folder under /tmp and follows a commands file there.
class FilePeer : public UdpPeerLink {
public:
    FilePeer() {
        if (!runningUnderWine()) {
            skipReason = "the test relay runs on the machine that runs Wine";
            return;
        }
        const WinePeerFolder folder("zorvane-wine-udp");
        unixFolder_ = folder.unixPath;
        folder_ = folder.path;
        std::ofstream(folder_ / "commands.jsonl").flush();
        skipReason = startWinePeer("test_udp_relay.py",
                                   {"--ticket", kLegTicket, "--id", kLegId, "--session", kLegSession, "--lifetime", "60",
                                    "--events", unixFolder_ + "/events.jsonl", "--commands",
                                    unixFolder_ + "/commands.jsonl", "--fixed-agreement", lowerHex(kFixedSharedSecret)},
                                   folder);
        if (!skipReason.empty()) return;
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
