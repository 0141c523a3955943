// The per-session WebSocket between the host and the broker that carries the usb-v1 messages
// to and from the client. One open serves one session: it never reconnects, and its end (with
// the closing message {"type":"usb.channel.closed"} handed to the callback) ends the USB session.
// Its writer thread (the side relays' one writer) sends queued messages in order, each as one
// WebSocket message of its kind, in fragments of 8192 bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/broker_origin.h"
#include "transport/credential_store.h"
#include "transport/host_channel_socket.h"
#include "transport/relay_writers.h"

namespace host::usb {

inline constexpr std::size_t kRelayReceiveBytes = 65536;
inline constexpr std::size_t kRelayMaxInboundText = 65000;
inline constexpr std::size_t kRelayMaxInboundBinary = 262168;
inline constexpr std::size_t kRelayMaxOutbound = 262168;
inline constexpr std::size_t kRelayMaxQueuedBytes = 4194304;
inline constexpr std::size_t kRelayMaxQueued = 256;
inline constexpr char kUsbChannelClosed[] = "{\"type\":\"usb.channel.closed\"}";

// The relay path of a session: "/api/v1/hosts/sessions/<id>/usb".
std::string usbRelayPath(const std::string& sessionId);

struct UsbRelayPlatform {
    HostChannelAccess channel;
    // The broker health request that must pass before a plain-HTTP connection; throws.
    std::function<void(const BrokerEndpoint& endpoint)> healthCheck;
};
UsbRelayPlatform nativeUsbRelayPlatform();

class UsbRelay {
public:
    using Callback = std::function<void(bool isText, std::vector<std::uint8_t> bytes)>;

    explicit UsbRelay(UsbRelayPlatform platform = nativeUsbRelayPlatform());
    ~UsbRelay();
    UsbRelay(const UsbRelay&) = delete;
    UsbRelay& operator=(const UsbRelay&) = delete;

    // Checks the URL against this broker and the session's path and starts the receive thread.
    // Throws std::runtime_error("Invalid USB relay URL") without starting anything.
    void open(const Credentials& credentials, const std::string& sessionId, const std::string& url, Callback callback);
    // Queues one message; false (dropped) when closed, too long, or the queue is full.
    bool enqueue(bool isText, std::vector<std::uint8_t> bytes);
    // Closes the connection, joins the receive thread (whose closing message still reaches the
    // callback) and drops the callback. Idempotent.
    void stop();
    // Any thread: marks the relay closed, closes the WebSocket, empties the queue.
    void closeConnection();

    // For tests: the receive thread's last failure text (empty after a plain end).
    std::string lastFailure();
    // Messages of the client past the relay's bounds, read to their ends and dropped.
    std::uint64_t droppedMessages() const { return droppedMessages_.load(); }

private:
    void receiveThread(std::u16string origin, std::u16string consent, std::string token, std::string sessionId);
    void connectAndReceive(const std::u16string& origin, const std::u16string& consent, const std::string& token,
                           const std::string& sessionId, std::thread& sender);

    const UsbRelayPlatform platform_;
    // The closed flag, the WebSocket handle and the outbound queue (the flag of a message: text).
    relay::UsbRelay connection_;
    std::thread receive_;
    Callback callback_;
    std::recursive_mutex lifecycle_;
    std::mutex failureLock_;
    std::string failure_;
    std::atomic<std::uint64_t> droppedMessages_{0};
};

}  // namespace host::usb
