// The track relay over the broker's WebSocket: "/api/v1/hosts/sessions/<session id>/tracks",
// authorised with the host token. It receives the client's stream controls and sends the
// worker's frames from a bounded queue drained by one writer thread per connection. The queue
// is the host channel's, with the same pace budget: on a link slower than the video, media the
// link cannot carry within a short time is dropped track by track (a key frame replaces its
// track's queued video), so the relay and what waits behind the video keep moving. Only a
// message it can never carry (empty, or over its size) ends the relay for good.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/channel/owed_answers.h"
#include "transport/broker_origin.h"
#include "transport/host_channel_socket.h"
#include "broker/relays/track_relay.h"
#include "stream/reports/stream_observer.h"

namespace host {

inline constexpr std::size_t kTrackRelayTextMax = 8192;
inline constexpr std::size_t kTrackRelayBinaryMax = 4194304;
inline constexpr std::size_t kTrackRelayQueueMax = 32;  // media packets that may wait
// The least time between two key frame requests of the relay.
inline constexpr std::int64_t kTrackRelayKeyFrameSpacingNs = 500000000;

// The queue's reading of a track relay message: "ZRT1" video of a track (its key frames,
// deltas and lossless tiles) and audio are media; texts and cursor records are control.
void classifyTrackRelayMessage(OutgoingMessage& message);

// "/api/v1/hosts/sessions/" + session id + "/tracks", when the session id is a UUID text and the
// URL the client was given is this broker's relay URL for that path; otherwise throws
// std::runtime_error("Invalid track relay URL").
std::u16string trackRelayPath(const BrokerEndpoint& endpoint, const std::string& sessionId, const std::string& url);

// What a relay needs of the registration at each connection.
struct TrackRelayCredentials {
    std::u16string origin;
    std::u16string consentOrigin;
    std::string token;  // the host token: wiped by the relay once the request is sent
};

struct TrackRelayLinks {
    std::function<TrackRelayCredentials()> credentials;
    HostChannelAccess channel;
    // Probes a plain-http broker's health before a connection; throws when it fails.
    std::function<void(const BrokerEndpoint& endpoint)> checkHealth;
    // Starts the connection thread for an opening (the host's reconnecting thread).
    std::function<std::thread(TrackRelay& relay, TrackRelayOpen connection)> startThread;
};

class WebSocketTrackRelay : public TrackRelay {
public:
    explicit WebSocketTrackRelay(TrackRelayLinks links);
    ~WebSocketTrackRelay() override;

    // Checks the relay URL first (a bad one leaves the running relay alone), then stops the
    // previous opening, installs the callbacks and starts the connection thread.
    void open(const TrackRelayOpen& request, TrackRelayCallbacks callbacks) override;
    bool waitConnected(std::int64_t timeoutMs) override;
    bool enqueue(bool isText, std::vector<std::uint8_t> bytes) override;
    void closeConnection() override;
    void stop() override;
    int run(const TrackRelayOpen& connection, TrackRelayStatus& status) override;
    void clearQueueLocked() override;

    // The HTTP status of the last upgrade attempt.
    std::int32_t lastStatus() const { return lastStatus_.load(); }
    // Client controls the relay dropped, over every opening: texts past 8192 bytes, texts that
    // do not parse, types it does not carry, controls of another session, and those whose
    // handling failed.
    std::uint64_t droppedControlMessages() const { return droppedControls_.load(); }
    // Media packets the relay dropped because the link could not carry them in time, over every
    // opening: video, and the rest (audio, lossless tiles).
    std::uint64_t droppedVideo() const { return droppedVideo_.load(); }
    std::uint64_t droppedOtherMedia() const { return droppedOther_.load(); }
    std::size_t queuedMessages();
    // The media bytes the queue takes at most at the link's present pace.
    std::uint64_t mediaBudget();

private:
    // A text frame with the observability of this relay's queue, while its observer is on.
    std::vector<std::uint8_t> observed(std::vector<std::uint8_t> text);
    int runConnection(const TrackRelayOpen& connection, TrackRelayStatus& status, bool& established);
    void writer(const std::shared_ptr<std::atomic<bool>>& stop, const std::shared_ptr<std::atomic<bool>>& failed);

    TrackRelayLinks links_;
    std::recursive_mutex stopLock_;
    std::thread thread_;
    std::u16string path_;  // set by open before the thread starts
    std::optional<BrokerEndpoint> endpoint_;
    std::mutex socketLock_;
    ChannelHandle socket_;
    std::atomic<std::int32_t> lastStatus_{0};
    std::atomic<std::uint64_t> droppedControls_{0};
    std::atomic<std::uint64_t> droppedVideo_{0};
    std::atomic<std::uint64_t> droppedOther_{0};
    // Under queueLock: the queue, the connection's pace as its writes show it, and the time of
    // the last key frame request (steady nanoseconds, 0 none).
    AgentSendQueue queue_{SendQueueRules{classifyTrackRelayMessage, false}};
    ChannelPace pace_;
    std::int64_t keyFrameAskedAt_ = 0;
    // Under queueLock: the session's answers to its client (a track layout's description,
    // failure or restore, a ping's answer) that were queued when a connection went or offered
    // while the relay reconnects; the next connection sends them first. An opening drops them.
    OwedAnswers owed_;
    // Configured by each opening from its session.start.
    StreamObserver observer_;
};

}  // namespace host
