// The service-side end of a stream session's clipboard channel: one WebSocket to the broker on
// "/api/v1/hosts/sessions/<id>/clipboard", carrying clipboard messages unchanged between it and
// the session's worker (inside "clip.packet" on the worker pipe). It checks only framing, size and
// the "clipboard." type prefix, and looks at a channel-level "clipboard.error" and the closing
// frame's reason to decide whether it may reconnect. A broker message that is no JSON, not of
// the clipboard or above 65000 bytes is dropped and counted; a binary frame ends the connection,
// which is then reconnected as after any other end. A relay makes at most four runs
// in its life (reconnecting 1, 2 and 4 s after a retryable end); each run has its own generation
// and ends with {"type":"clipboard.channel.closed"} to the worker. Text from the worker is queued
// for the run whose generation it carries, within 65000 bytes a text, 192 texts and 12582912
// bytes; an overflow ends the relay for good. The worker's answers to the client's requests
// (refusals, acknowledgements, "clipboard.applied") take only the first
// kClipboardRelayAnswerRoom places: beyond them an answer is dropped and counted, so a burst of
// requests the host refuses costs those requests their answers and leaves the channel up. One
// relay thread, plus one sender thread per live connection.
//
// The bridge holds the relay through this class; the public operations are virtual so that the
// bridge's tests can stand in for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "transport/broker_origin.h"
#include "transport/credential_store.h"
#include "transport/host_channel_socket.h"
#include "transport/relay_writers.h"
#include "clipboard/redirect/clipboard_diagnostics.h"
#include "foundation/text/json.h"

namespace host {

inline constexpr std::size_t kClipboardRelayMaxText = 65000;
inline constexpr std::size_t kClipboardRelayMaxQueued = 192;
inline constexpr std::uint64_t kClipboardRelayMaxQueuedBytes = 12582912;
inline constexpr std::size_t kClipboardRelayAnswerRoom = 128;
inline constexpr char kClipboardChannelClosed[] = "{\"type\":\"clipboard.channel.closed\"}";

// "/api/v1/hosts/sessions/<id>/clipboard".
std::string clipboardRelayPath(const std::string& sessionId);

// One text from the client, read strictly; except that a "clipboard.begin", "clipboard.entries"
// or "clipboard.offer" of a transfer (a requestId) whose names hold lone surrogate escapes is
// read keeping them, and `text` is then rewritten to carry them as bytes that are no UTF-8 (and
// no longer than it was).
// Throws the strict reader's failure for everything else it refuses.
Json parseClientClipboardText(std::string& text);

struct ClipboardRelayPlatform {
    HostChannelAccess channel;
    // The broker health request that must pass before a plain-http connection; throws.
    std::function<void(const BrokerEndpoint&)> healthCheck;
    // The host credential for start(); empty: start fails.
    std::function<Credentials()> credentials;
    // Where the worker's diagnostics go.
    ClipboardEventSink events;
    // The first reconnection pause (then twice and four times it).
    std::chrono::milliseconds backOff{1000};
    // The steady clock, in milliseconds: a run that stayed connected kClipboardHealthyRunMs gives
    // the relay its reconnections afresh.
    std::function<std::int64_t()> steadyMs;
};
// A connection that lasted this long was healthy: the losses before it no longer count against
// the relay's few reconnections, so that a session of hours keeps its clipboard through an
// occasional broker restart.
inline constexpr std::int64_t kClipboardHealthyRunMs = 60000;
ClipboardRelayPlatform nativeClipboardRelayPlatform();

class ClipboardRelay {
public:
    explicit ClipboardRelay(ClipboardRelayPlatform platform = nativeClipboardRelayPlatform());
    virtual ~ClipboardRelay();
    ClipboardRelay(const ClipboardRelay&) = delete;
    ClipboardRelay& operator=(const ClipboardRelay&) = delete;

    // startClipboardRelay with the platform's credential. Throws "Invalid clipboard relay URL",
    // the endpoint's failures, or when no credential is at hand.
    virtual void start(const std::string& sessionId, const std::string& url,
                       std::function<void(const std::string& packetText)> fromClient);
    // Ends the relay and joins its threads; the callback is dropped. Idempotent.
    virtual void stop();
    // The number of the current run; 0 before the first.
    virtual std::uint64_t generation() { return generation_.load(); }
    // A worker's text for the client, for the run of `generation`: dropped for another run or a
    // closed one; beyond the bounds it ends the relay without reconnection. Never throws.
    virtual void queueForClient(std::uint64_t generation, std::string payload);
    // The worker's "clip.diag" for the session.
    virtual void recordDiagnostics(const std::string& sessionId, const Json& message);

    // Any thread: closes the current connection (no closing frame) and empties the queue.
    void closeConnection();

    // For tests: the failure that ended the last run (empty after a plain end), and whether a
    // queue overflow ended it.
    std::string lastFailure();
    bool overflowed() const { return overflowed_.load(); }
    // Broker messages dropped since construction: above 65000 bytes, no JSON, or of a type
    // without "clipboard.".
    std::uint64_t droppedMessages() const { return droppedMessages_.load(); }
    // The worker's answers dropped since construction because the queue toward the client was
    // crowded.
    std::uint64_t droppedAnswers() const { return droppedAnswers_.load(); }

private:
    friend void startClipboardRelay(ClipboardRelay& relay, const Credentials& credentials, const std::string& sessionId,
                                    const std::string& url, std::function<void(const std::string&)> callback);

    void threadMain(Credentials credentials, std::string sessionId);
    void runConnection(const Credentials& credentials, const std::string& sessionId);
    void runSender();
    void receiveLoop();

    const ClipboardRelayPlatform platform_;
    // The closed flag, the WebSocket handle and the outbound queue of the current run.
    relay::RelayConnection connection_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> retryable_{false};
    std::atomic<bool> overflowed_{false};
    std::atomic<std::uint64_t> droppedMessages_{0};
    std::atomic<std::uint64_t> droppedAnswers_{0};
    // When the current run's WebSocket was published (platform steady ms), -1 before that.
    std::atomic<std::int64_t> connectedAtMs_{-1};
    std::thread thread_;
    std::function<void(const std::string&)> onMessage_;
    std::atomic<std::uint64_t> generation_{0};
    std::mutex stateLock_;  // the run's generation and flags; the back-off wait
    std::recursive_mutex controlLock_;
    std::condition_variable wake_;
    std::mutex failureLock_;
    std::string failure_;
};

// Stops any earlier run, checks the URL against the broker and the session's path (the relay
// always connects to the broker's own host and port), and starts the relay thread.
void startClipboardRelay(ClipboardRelay& relay, const Credentials& credentials, const std::string& sessionId,
                         const std::string& url, std::function<void(const std::string&)> callback);

}  // namespace host
