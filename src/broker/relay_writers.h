// The outbound side of a session's side relays (clipboard, drive, USB): each relay connection is
// a closed flag, the WebSocket handle and a FIFO that producers fill and one writer thread per
// connection drains in order. Their connect and receive loops are the redirection subsystems';
// this file holds the record, its close operations, the drive relay's bounded enqueue and the
// writer bodies. The print relay, which sits below the broker, keeps its own writer
// (print/print_relay.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "broker/host_channel_socket.h"

namespace host::relay {

// One queued message. The flag means "binary" for the drive relay and "text" for the USB relay;
// the clipboard and print relays queue only text.
struct RelayMessage {
    bool flag = false;
    std::vector<std::uint8_t> bytes;
};

struct RelayConnection {
    explicit RelayConnection(HostChannelAccess access) : channel(std::move(access)) {}
    virtual ~RelayConnection() = default;

    // Swaps in a new connection's handle (the connect code's, after the upgrade).
    void install(ChannelHandle socket);
    ChannelHandle currentSocket();
    // Closes the WebSocket (a blocked receive returns) and empties the queue. Any thread, any
    // number of times.
    virtual void closeConnection();

    const HostChannelAccess channel;
    std::atomic<bool> closed{false};
    std::mutex socketLock;  // guards only `socket`
    ChannelHandle socket;
    std::mutex queueLock;
    std::condition_variable queueReady;
    std::deque<RelayMessage> queue;
    std::uint64_t queuedBytes = 0;  // under queueLock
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

class ClipboardRelay : public RelayConnection {
public:
    using RelayConnection::RelayConnection;
    // The handle leaves under the queue lock, so a producer never sees a queue without its socket.
    void closeConnection() override;
    // Set by the writer when the failed write that ended it is one a reconnection may overcome.
    std::atomic<bool> transientFailure{false};
};

// The writer thread bodies: take messages in order until the relay closes or a write fails, then
// close the relay.
void driveRelayWriter(DriveRelay& relay);
void usbRelayWriter(UsbRelay& relay);
void clipboardRelayWriter(ClipboardRelay& relay);

}  // namespace host::relay
