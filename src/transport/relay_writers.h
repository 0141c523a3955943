// The outbound side of a session's side relays (drive, USB): each relay connection is
// a closed flag, the WebSocket handle and a FIFO that producers fill and one writer thread per
// connection drains in order. Their connect and receive loops are the redirection subsystems';
// this file holds the record, its close operations, the drive relay's bounded enqueue and the
// writer bodies. The print relay, which sits below the broker, keeps its own writer
// (print/print_relay.h), and so does the clipboard relay (clipboard/redirect/clipboard_relay.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "transport/host_channel_socket.h"

namespace host::relay {

// One queued message. The flag means "binary" for the drive relay and "text" for the USB relay.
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

// The writer thread bodies: take messages in order until the relay closes or a write fails, then
// close the relay.
void driveRelayWriter(DriveRelay& relay);
void usbRelayWriter(UsbRelay& relay);

}  // namespace host::relay
