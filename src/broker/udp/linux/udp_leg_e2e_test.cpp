// The UDP leg end to end on loopback against the Python relay and client of tools/: bind, keys,
// the road active on a key frame, fragments reassembled byte-exact by the client, a silent client
// sends media back to the host channel with a key frame request, the road returns after its
// back-off, under 5 % loss with reordering every frame the client completes is exact, and the
// client's key frame and recovery requests reach the stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "broker/udp/linux/udp_relay_peer_testing.h"
#include "broker/udp/udp_leg_testing.h"

namespace host {
namespace {

using namespace testing;

TEST(UdpLegE2e, KeysMediaFallbackRecoveryAndLoss) {
    UdpRelayPeer peer(kLegTicket, kLegId, kLegSession);
    ASSERT_NE(peer.port(), 0);
    LegCalls calls;
    legClockOffsetUs = 0;
    auto leg = startTestLeg(peer.port(), calls);
    ASSERT_TRUE(leg);
    LegFrames frames;
    checkKeyedRoad(peer, *leg, calls, frames);
    checkSilentClientFallsBack(peer, *leg, calls, frames);

    // It answers again; 30 s later the road is ready, and active on the next key frame.
    peer.command(R"({"cmd":"mute","on":false})");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(leg->path().state(), kUdpPathIdle) << "within the back-off, fresh feedback changes nothing";
    legClockOffsetUs += 30000000;
    ASSERT_TRUE(waitPathState(leg->path(), kUdpPathReady));
    ASSERT_TRUE(frames.offer(*leg, true, 8000));
    ASSERT_TRUE(calls.waitCount("active", 2));

    // The client's own requests reach the stream while the road is active. A request while a
    // key frame is still on its way is answered by that frame: the client asks again, as a
    // client does.
    auto askUntil = [&](const std::string& command, const std::string& call, std::size_t count) {
        for (int attempt = 0; attempt < 40; ++attempt) {
            peer.command(command);
            if (calls.waitCount(call, count, std::chrono::milliseconds(300))) return true;
        }
        return false;
    };
    EXPECT_TRUE(askUntil(R"({"cmd":"keyframe","epoch":0})", "change", calls.count("change") + 1));
    EXPECT_TRUE(askUntil(R"({"cmd":"recover","epoch":0,"pts":777})", "recovery 777", 1));

    // 5 % loss and reordering on the way to the client.
    peer.command(R"({"cmd":"impair","drop":0.05,"reorder":0.05})");
    for (int i = 0; i < 60; ++i) {
        frames.offer(*leg, i % 20 == 0, 2000 + static_cast<std::size_t>(i % 7) * 1157);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    expectExactFrames(peer, frames, 40);
    peer.command(R"({"cmd":"status"})");
    const auto status = peer.waitForEvent("status");
    ASSERT_TRUE(status);
    EXPECT_GT(jsonNumber(&jsonMember(&*status, "lost"), 0), 0) << "the loss was real";
    EXPECT_EQ(jsonNumber(&jsonMember(&*status, "badBinds"), -1), 0);

    leg->close();
    EXPECT_TRUE(leg->waitFinished(5000));
}

// A bound loopback port that never reads: binds arrive and go unanswered.
struct SilentRelay {
    SilentRelay() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~SilentRelay() {
        if (fd >= 0) ::close(fd);
    }
    SilentRelay(const SilentRelay&) = delete;
    SilentRelay& operator=(const SilentRelay&) = delete;

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::uint16_t port = 0;
};

TEST(UdpLegE2e, ARelayThatNeverAnswersEndsTheProbeAfterFiveSeconds) {
    const SilentRelay silent;
    ASSERT_NE(silent.port, 0);
    LegCalls calls;
    const auto started = std::chrono::steady_clock::now();
    auto leg = startTestLeg(silent.port, calls);
    ASSERT_TRUE(leg);
    EXPECT_TRUE(leg->waitFinished(10000));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
    EXPECT_EQ(calls.count("probe 4 0"), 1u);
}

TEST(UdpLegE2e, AFinishedLegHoldsNothingOfItsCaller) {
    // The caller may destroy what it lent the leg (its crypto access, its callbacks' targets) once
    // the leg says it finished. The leg's thread is held inside the last event it sets, so that
    // anything it let go of only afterwards is still held when the test looks.
    const SilentRelay silent;
    ASSERT_NE(silent.port, 0);
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        pid_t thread = 0;  // the leg's thread, held
    };
    const auto gate = std::make_shared<Gate>();
    const auto lent = std::make_shared<int>(0);
    LegCalls calls;
    auto leg = startTestLeg(silent.port, calls, nullptr,
                            [&](UdpLegPlatform& platform, UdpProbeLegOptions& options) {
                                options.path.onChange = [lent] {};
                                const auto setEvent = platform.sockets.setEvent;
                                const auto caller = std::this_thread::get_id();
                                platform.sockets.setEvent = [setEvent, caller, gate](const UdpWaitHandle& event) {
                                    setEvent(event);
                                    if (std::this_thread::get_id() == caller) return;
                                    std::unique_lock<std::mutex> lock(gate->mutex);
                                    gate->thread = static_cast<pid_t>(::syscall(SYS_gettid));
                                    gate->opened.wait(lock, [&] { return gate->open; });
                                };
                            });
    ASSERT_TRUE(leg);
    leg->close();
    const bool finished = leg->waitFinished(10000);
    leg.reset();
    const long holders = lent.use_count();
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
    }
    gate->opened.notify_all();
    // The thread is detached: let it end before the program may, so that its thread-local state
    // (OpenSSL's among it) is freed rather than reported as a leak.
    pid_t thread = 0;
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        thread = gate->thread;
    }
    if (thread != 0) {
        const std::filesystem::path task = "/proc/self/task/" + std::to_string(thread);
        for (int i = 0; i < 1000 && std::filesystem::exists(task); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(std::filesystem::exists(task)) << "the leg's thread ended";
    }
    ASSERT_TRUE(finished);
    EXPECT_EQ(holders, 1) << "the leg's thread still held the road or its callbacks after it finished";
}

}  // namespace
}  // namespace host
