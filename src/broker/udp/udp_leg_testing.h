// The parts of the UDP leg's end-to-end tests that both builds share: a leg on this build's
// sockets with a clock the test can move, the calls it makes towards the agent, random media
// frames remembered by digest, and the keyed-road scenario against the test relay of tools/
// (reached through a pipe on Linux and through files under Wine).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "broker/udp/udp_probe_leg.h"
#include "foundation/text/json.h"

namespace host::testing {

inline constexpr char kLegTicket[] = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";
inline constexpr char kLegId[] = "AQIDBAUGBwg=";
inline constexpr char kLegSession[] = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";

// The test relay and client as a test reaches them.
class UdpPeerLink {
public:
    virtual ~UdpPeerLink() = default;
    virtual void command(const std::string& json) = 0;
    // The first event of that name not yet taken, taken out; nothing after `timeout`.
    virtual std::optional<Json> waitForEvent(const std::string& event, std::chrono::milliseconds timeout) = 0;
};

// What a leg told the agent, in order ("probe k r", "change", "recovery p", "active", "inactive",
// "event s e c").
struct LegCalls {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;

    void add(std::string call);
    std::size_t count(const std::string& call);
    bool waitCount(const std::string& call, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
};

// Added to the legs' steady clock (the back-off after a fall-back is 30 s).
extern std::atomic<std::uint64_t> legClockOffsetUs;

// A leg for the relay at 127.0.0.1:port with the tests' grant. `crypto` replaces the platform's
// (for the fixed agreement); the callables record into `calls`; `adjust` may change both before
// the leg starts.
std::shared_ptr<UdpProbeLeg> startTestLeg(
    std::uint16_t port, LegCalls& calls, const UdpCryptoAccess* crypto = nullptr,
    const std::function<void(UdpLegPlatform&, UdpProbeLegOptions&)>& adjust = nullptr);

// Waits (bounded) until the road is in `state`.
bool waitPathState(UdpMediaPath& path, std::uint8_t state);

struct LegFrames {
    std::mt19937 random{7};
    std::map<std::string, std::size_t> sent;  // sha256 -> size

    // A video media frame of `size` bytes with random payload.
    std::vector<std::uint8_t> make(bool key, std::size_t size);
    // Offers a new frame to the leg's road (waking the leg when taken).
    bool offer(UdpProbeLeg& leg, bool key, std::size_t size);
};

// Reads the client's "frame" events until none comes for 3 s: each must be a frame sent, of its
// size; at least `atLeast` of them.
void expectExactFrames(UdpPeerLink& peer, LegFrames& frames, std::size_t atLeast);

// Bind and pong, the client's key answered, the road ready on feedback and active on its second
// key frame, then 20 delta frames that the client reassembles exactly.
void checkKeyedRoad(UdpPeerLink& peer, UdpProbeLeg& leg, LegCalls& calls, LegFrames& frames);

// The client falls silent: after 1 s the road falls back, asking for a key frame.
void checkSilentClientFallsBack(UdpPeerLink& peer, UdpProbeLeg& leg, LegCalls& calls, LegFrames& frames);

}  // namespace host::testing
