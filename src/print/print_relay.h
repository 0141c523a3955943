// The print relay: the WebSocket the service opens to the broker for each session's print
// channel, at "/api/v1/hosts/sessions/<session>/print". Its reader thread hands every received
// "print." text to the sink (a text above 65000 bytes, that is no control JSON or of another
// family is dropped and counted) and, when the connection ends for any reason, one {"type":"print.channel.closed"};
// its writer thread (the side relays' one writer) sends the
// queued texts in order, each as one UTF-8 message. The queue is bounded (64 texts, 3 MiB, 200000
// bytes a text).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "transport/credential_store.h"
#include "transport/host_channel_socket.h"
#include "transport/relay_writers.h"

namespace host {

inline constexpr std::size_t kPrintRelayReceiveMaxBytes = 65000;
inline constexpr std::size_t kPrintRelayReceivePieceBytes = 16384;
inline constexpr std::size_t kPrintRelayTextMaxBytes = 200000;
inline constexpr std::size_t kPrintRelayQueueMaxBytes = 3145728;
inline constexpr std::size_t kPrintRelayQueueMaxTexts = 64;

// How the relay reaches the broker; tests give loopback or fake bindings.
struct PrintRelayAccess {
    HostChannelAccess channel = platformHostChannelAccess();
    // The health probe an http broker must pass first; empty: the broker's own.
    std::function<void(std::u16string_view origin, std::u16string_view consentOrigin)> checkHealth;
};

class PrintRelay {
public:
    explicit PrintRelay(PrintRelayAccess access = {});
    ~PrintRelay();
    PrintRelay(const PrintRelay&) = delete;
    PrintRelay& operator=(const PrintRelay&) = delete;

    // Stops an earlier connection, checks that the URL is this session's print path on the
    // credentials' broker ("Invalid print relay URL") and starts the reader thread. `room`, when
    // given, is called whenever the queue may have room again (a text taken, the relay closed).
    void start(const Credentials& credentials, const std::string& sessionId, const std::string& printUrl,
               std::function<void(const std::string& text)> sink, std::function<void()> room = nullptr);
    // Closes the connection and joins the reader; then no sink call follows.
    void stop();
    // Queues a text for the client; false when closed or a bound would be passed.
    bool queueText(const std::string& text);
    // Marks the relay closed, closes the WebSocket, empties the queue; any thread, repeatable.
    void closeConnection();
    // Whole texts dropped because they were above 65000 bytes, no control JSON or no "print."
    // message.
    std::uint64_t droppedMessages() const { return droppedMessages_.load(); }

private:
    void readerThread(Credentials credentials, std::string sessionId);
    void connectAndRead(const Credentials& credentials, const std::string& sessionId);

    PrintRelayAccess access_;
    // The closed flag, the WebSocket handle and the outbound queue.
    relay::RelayConnection connection_;
    std::thread readerThread_;
    std::function<void(const std::string&)> sink_;
    std::recursive_mutex lifecycleLock_;
    std::atomic<std::uint64_t> droppedMessages_{0};
};

}  // namespace host
