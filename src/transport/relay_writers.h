// The outbound side of a session's side relays (print, USB, clipboard, drive): each relay
// connection is a closed flag, the WebSocket handle and a bounded FIFO that producers fill and one
// writer thread per connection drains in order. Their connect and receive loops are the
// redirection subsystems'; this file holds the record, its admission and close operations, the
// drive relay's cut-off enqueue and the one writer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "transport/host_channel_socket.h"

namespace host::relay {

// One queued message. Written whole, the flag means "binary" (drive); written in fragments, it
// means "text" (USB, clipboard).
struct RelayMessage {
    bool flag = false;
    std::vector<std::uint8_t> bytes;
};

// How the writer puts one message on the WebSocket.
enum class RelayFraming {
    Whole,       // one WebSocket message however large (print, drive)
    Fragmented,  // sendWebSocketMessage's pieces of 8192 bytes, never inside a character (USB, clipboard)
};

enum class RelayAdmission { Queued, Closed, Full };

struct RelayConnection {
    explicit RelayConnection(HostChannelAccess access) : channel(std::move(access)) {}
    virtual ~RelayConnection() = default;

    // Swaps in a new connection's handle (the connect code's, after the upgrade).
    void install(ChannelHandle socket);
    // Installs the handle unless the relay closed meanwhile; false then, and the handle stays the
    // caller's to close.
    bool installOpen(ChannelHandle socket);
    ChannelHandle currentSocket();
    // Queues the message while the relay is open, when it has at most `maxBytes`, fewer than
    // `maxMessages` wait and the queue then holds at most `maxQueuedBytes`. Full leaves the relay
    // open: what a bound means for the relay is its owner's choice.
    RelayAdmission offer(RelayMessage message, std::size_t maxBytes, std::size_t maxMessages,
                         std::uint64_t maxQueuedBytes);
    // Closes the WebSocket (a blocked receive returns) and empties the queue. Any thread, any
    // number of times.
    virtual void closeConnection();
    // Called, outside the queue lock, each time the writer takes a message and on each close, so
    // a producer that met Full can wait for room instead of polling. Set before the writer
    // starts; it must not block.
    void setRoomListener(std::function<void()> listener) { roomListener = std::move(listener); }
    // Opens the relay's WebSocket on an open broker connection and installs it: no redirects,
    // "Authorization: Host <token>" and `extraHeaders` (each line ending in CRLF), status 101. A
    // failure names the relay ("USB relay" gives "USB relay redirects", "USB relay WebSocket",
    // "USB relay connect", "USB relay response", "USB relay status", "USB relay unavailable",
    // "USB relay upgrade", "USB relay stopped"); the header text holding the token is wiped.
    // Returns the installed WebSocket, which stays the relay's to close.
    ChannelHandle openWebSocket(ChannelHandle connection, const std::u16string& path, bool secure, const std::string& token,
                       std::u16string_view extraHeaders, const std::string& name);

    const HostChannelAccess channel;
    std::atomic<bool> closed{false};
    std::mutex socketLock;  // guards only `socket`
    ChannelHandle socket;
    std::mutex queueLock;
    std::condition_variable queueReady;
    std::deque<RelayMessage> queue;
    std::uint64_t queuedBytes = 0;  // under queueLock
    std::function<void()> roomListener;
};

class DriveRelay : public RelayConnection {
public:
    using RelayConnection::RelayConnection;
    // Queues a message when it fits (binary at most 294912 bytes, text at most 65536, fewer than
    // 64 waiting, at most 4 MiB in all); otherwise closes the relay. False when not queued.
    bool enqueue(bool binary, std::vector<std::uint8_t> bytes);
};

class UsbRelay : public RelayConnection {
public:
    using RelayConnection::RelayConnection;
};

// Takes messages in order and writes them until the relay closes or a write fails. Returns the
// failed write's error (kErrorInvalidHandle when no WebSocket is installed), or 0; the relay is
// left as it is.
std::uint32_t writeQueued(RelayConnection& relay, RelayFraming framing);

// The writer thread bodies: writeQueued, then close the relay.
void relayWriter(RelayConnection& relay, RelayFraming framing);
void driveRelayWriter(DriveRelay& relay);
void usbRelayWriter(UsbRelay& relay);

}  // namespace host::relay
