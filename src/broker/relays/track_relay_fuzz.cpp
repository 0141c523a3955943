// libFuzzer target for what a tracks session's relay reads from the broker: the frames of its
// WebSocket (records: the buffer type, 16-bit little-endian length, bytes), played on the
// tests' scripted WebSocket table and followed by the broker's close. The relay runs one
// connection as its connection thread would, with its writer thread. Every control it hands on
// must be this session's and of a type the relay carries; the run must end, with the broker's
// close or a refusal.
// Fuzz sources: broker_track_relay.cpp agent_testing.cpp broker_origin.cpp url_ascii_linux.cpp
// Fuzz sources: ipv6_groups.cpp stream_observer.cpp stream_observation.cpp sampling.cpp sampling_linux.cpp
// Fuzz sources: transport/host_channel_socket.cpp event_reader.cpp windows_error.cpp json.cpp text.cpp
// Fuzz sources: relayed_control.cpp
// Fuzz sources: event_log.cpp
// Fuzz sources: dpapi.cpp linux/clocks.cpp
// Fuzz options: -max_len=20000
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "broker/channel/agent_testing.h"
#include "broker/relays/broker_track_relay.h"

namespace {

using namespace host;

const std::string kSession = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const std::string kTracksUrl = "wss://broker.test/api/v1/hosts/sessions/" + kSession + "/tracks";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testing::FakeChannel channel;
    const std::span<const std::uint8_t> script(data, size);
    std::size_t at = 0;
    while (at + 3 <= script.size()) {
        const std::uint32_t type = script[at] % 5;
        const std::size_t length = std::min<std::size_t>(script[at + 1] | (script[at + 2] << 8), script.size() - at - 3);
        channel.pushFrame(type, std::string(reinterpret_cast<const char*>(script.data() + at + 3), length));
        at += 3 + length;
    }
    channel.pushClose(1000);

    std::promise<int> result;
    TrackRelayLinks links;
    links.credentials = [] {
        return TrackRelayCredentials{u"https://broker.test", u"", "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE"};
    };
    links.channel = channel.access();
    links.startThread = [&result](TrackRelay& relay, TrackRelayOpen connection) {
        return std::thread([&result, &relay, connection] {
            TrackRelayStatus status;
            result.set_value(relay.run(connection, status));
        });
    };
    std::mutex lock;
    int controls = 0;
    WebSocketTrackRelay relay(std::move(links));
    TrackRelayCallbacks callbacks;
    callbacks.clientMessage = [&](const Json& message) {
        static const std::set<std::string> carried = {"input", "input.reset", "ping", "stream.tracks.ready",
                                                      "stream.tracks.resize", "cursor.compose", "stream.keyframe"};
        if (jsonString(&jsonMember(&message, "sessionId")) != kSession ||
            carried.count(jsonString(&jsonMember(&message, "type"))) == 0)
            std::abort();
        std::lock_guard guard(lock);
        ++controls;
    };
    relay.open(TrackRelayOpen{kSession, kTracksUrl, false, Json()}, std::move(callbacks));
    std::future<int> ended = result.get_future();
    if (ended.wait_for(std::chrono::seconds(20)) != std::future_status::ready) std::abort();
    const int code = ended.get();
    if (code != kTrackRelayRefused && code != kTrackRelayLost) std::abort();
    relay.stop();
    return 0;
}
