#include "transport/relay_writers.h"

#include <functional>
#include <optional>

namespace host::relay {

namespace {

constexpr std::size_t kDriveBinaryMax = 294912;
constexpr std::size_t kDriveTextMax = 65536;
constexpr std::size_t kDriveQueueMax = 64;  // fewer than this may wait
constexpr std::uint64_t kDriveBytesMax = 4194304;

// One writer: the next message in order, or nothing once the relay is closed.
std::optional<RelayMessage> takeNext(RelayConnection& relay) {
    std::unique_lock<std::mutex> lock(relay.queueLock);
    relay.queueReady.wait(lock, [&] { return relay.closed.load() || !relay.queue.empty(); });
    if (relay.closed.load()) return std::nullopt;
    RelayMessage message = std::move(relay.queue.front());
    relay.queue.pop_front();
    relay.queuedBytes -= message.bytes.size();
    return message;
}

// Writes until the relay closes or a write fails; the error of the failed write, or 0.
std::uint32_t drain(RelayConnection& relay, const std::function<std::uint32_t(const ChannelHandle&, const RelayMessage&)>& write) {
    while (!relay.closed.load()) {
        std::optional<RelayMessage> message = takeNext(relay);
        if (!message) break;
        const ChannelHandle socket = relay.currentSocket();
        if (!socket) return kErrorInvalidHandle;
        if (const std::uint32_t error = write(socket, *message); error != 0) return error;
    }
    return 0;
}

std::uint32_t sendWhole(const RelayConnection& relay, const ChannelHandle& socket, std::uint32_t type,
                        const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() > 0xFFFFFFFFull) return kErrorInvalidParameter;
    return relay.channel.send(socket, type, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

}  // namespace

void RelayConnection::install(ChannelHandle next) {
    std::lock_guard<std::mutex> lock(socketLock);
    socket = std::move(next);
}

ChannelHandle RelayConnection::currentSocket() {
    std::lock_guard<std::mutex> lock(socketLock);
    return socket;
}

void RelayConnection::closeConnection() {
    closed = true;
    ChannelHandle old;
    {
        std::lock_guard<std::mutex> lock(socketLock);
        old.swap(socket);
    }
    if (old && channel.closeHandle) channel.closeHandle(old);
    {
        std::lock_guard<std::mutex> lock(queueLock);
        queue.clear();
        queuedBytes = 0;
    }
    queueReady.notify_all();
}

bool DriveRelay::enqueue(bool binary, std::vector<std::uint8_t> bytes) {
    bool fits = false;
    {
        std::lock_guard<std::mutex> lock(queueLock);
        if (closed.load()) return false;
        fits = bytes.size() <= (binary ? kDriveBinaryMax : kDriveTextMax) && queue.size() < kDriveQueueMax &&
               queuedBytes + bytes.size() <= kDriveBytesMax;
        if (fits) {
            queuedBytes += bytes.size();
            queue.push_back({binary, std::move(bytes)});
        }
    }
    if (!fits) {
        // The drive relay cuts off instead of waiting when a bound is reached.
        closeConnection();
        return false;
    }
    queueReady.notify_one();
    return true;
}

void driveRelayWriter(DriveRelay& relay) {
    drain(relay, [&](const ChannelHandle& socket, const RelayMessage& m) {
        return sendWhole(relay, socket, m.flag ? kWebSocketBinaryMessage : kWebSocketUtf8Message, m.bytes);
    });
    relay.closeConnection();
}

void usbRelayWriter(UsbRelay& relay) {
    drain(relay, [&](const ChannelHandle& socket, const RelayMessage& m) {
        return sendWebSocketMessage(relay.channel, socket, m.flag, m.bytes.data(), m.bytes.size());
    });
    relay.closeConnection();
}

}  // namespace host::relay
