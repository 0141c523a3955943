/*
 * Moves messages from producers to a WebSocket through a bounded queue. openWebSocket() makes the
 * upgraded channel and installs it, offer() admits messages, and a writer loop takes them in order
 * and sends them on the current socket. `closed` ends it all: closeConnection() sets it before it
 * touches the socket or the queue. socketLock guards the handle and queueLock the queue with its
 * byte count; they are not held together, nor during a send or a listener call.
 */
#include "transport/relay_writers.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "foundation/platform/windows_error.h"
#include "foundation/text/text.h"

namespace host::relay {

ChannelHandle RelayConnection::openWebSocket(ChannelHandle connection, const std::u16string& path, bool secure,
                                             const std::string& token, std::u16string_view extraHeaders,
                                             const std::string& name) {
    std::uint32_t error = 0;
    ChannelHandle request = channel.openRequest(connection, path, secure, error);
    if (!request) throw WindowsOperationError("Open HTTPS handle", error);
    // Redirects and the WebSocket upgrade are settled on the request before it is sent. Every
    // failure from here on throws with `name` and the step in its text.
    if ((error = channel.disableRedirects(request)) != 0) throw WindowsOperationError(name + " redirects", error);
    if ((error = channel.requestWebSocket(request)) != 0) throw WindowsOperationError(name + " WebSocket", error);
    error = sendHostAuthorizedRequest(channel, request, token, extraHeaders);
    if (error != 0) throw WindowsOperationError(name + " connect", error);
    if ((error = channel.receiveResponse(request)) != 0) throw WindowsOperationError(name + " response", error);
    std::uint32_t status = 0;
    if ((error = channel.queryStatus(request, status)) != 0) throw WindowsOperationError(name + " status", error);
    // Any other status, 200 included, means that the server did not switch protocols.
    if (status != 101) throw std::runtime_error(name + " unavailable");
    ChannelHandle upgraded = channel.completeUpgrade(request, error);
    if (!upgraded) throw WindowsOperationError(name + " upgrade", error);
    // The relay may have been closed during the exchange above. closeConnection() could not see
    // this handle then, so it is closed here.
    if (!installOpen(upgraded)) {
        if (channel.closeHandle) channel.closeHandle(upgraded);
        throw std::runtime_error(name + " stopped");
    }
    return upgraded;
}

namespace {

constexpr std::size_t kDriveBinaryMax = 294912;
constexpr std::size_t kDriveTextMax = 65536;
constexpr std::size_t kDriveQueueMax = 64;  // fewer than this may wait
// The byte bound can be reached before the message bound: 14 binary messages of the largest size
// make 4128768 bytes, and a fifteenth would make 4423680.
constexpr std::uint64_t kDriveBytesMax = 4194304;

// One writer: the next message in order, or nothing once the relay is closed.
std::optional<RelayMessage> takeNext(RelayConnection& relay) {
    std::optional<RelayMessage> message;
    {
        std::unique_lock<std::mutex> lock(relay.queueLock);
        relay.queueReady.wait(lock, [&] { return relay.closed.load() || !relay.queue.empty(); });
        // Tested before the queue is used, so messages still waiting at the close are not sent.
        if (relay.closed.load()) return std::nullopt;
        message = std::move(relay.queue.front());
        relay.queue.pop_front();
        // The bytes were moved into `message`, so their size is read there and not from the
        // queue's entry.
        relay.queuedBytes -= message->bytes.size();
    }
    // Called after the lock is released, so a listener that calls offer() does not deadlock on
    // queueLock.
    if (relay.roomListener) relay.roomListener();
    return message;
}

std::uint32_t writeOne(const RelayConnection& relay, const ChannelHandle& socket, RelayFraming framing,
                       const RelayMessage& message) {
    if (framing == RelayFraming::Fragmented)
        return sendWebSocketMessage(relay.channel, socket, message.flag, message.bytes.data(), message.bytes.size());
    // The channel takes a 32-bit length; a larger message is refused rather than cut by the cast
    // below.
    if (message.bytes.size() > 0xFFFFFFFFull) return kErrorInvalidParameter;
    return relay.channel.send(socket, message.flag ? kWebSocketBinaryMessage : kWebSocketUtf8Message,
                              message.bytes.data(), static_cast<std::uint32_t>(message.bytes.size()));
}

}  // namespace

// Replaces the handle without looking at `closed`, unlike installOpen().
void RelayConnection::install(ChannelHandle next) {
    std::lock_guard<std::mutex> lock(socketLock);
    socket = std::move(next);
}

bool RelayConnection::installOpen(ChannelHandle next) {
    std::lock_guard<std::mutex> lock(socketLock);
    // closeConnection() sets `closed` before it takes this lock. Either the flag is seen here, or
    // the close comes later and finds the new socket, so no handle is left open.
    if (closed.load()) return false;
    socket = std::move(next);
    return true;
}

ChannelHandle RelayConnection::currentSocket() {
    std::lock_guard<std::mutex> lock(socketLock);
    return socket;
}

RelayAdmission RelayConnection::offer(RelayMessage message, std::size_t maxBytes, std::size_t maxMessages,
                                      std::uint64_t maxQueuedBytes) {
    {
        std::lock_guard<std::mutex> lock(queueLock);
        // Tested under queueLock: a message queued before closeConnection() clears the queue is
        // dropped there, and a later one is refused here.
        if (closed.load()) return RelayAdmission::Closed;
        const std::size_t size = message.bytes.size();
        // A message of exactly maxBytes passes. With maxMessages 64, a queue of 63 takes one more
        // and a queue of 64 takes none.
        if (size > maxBytes || queue.size() >= maxMessages || queuedBytes + size > maxQueuedBytes)
            return RelayAdmission::Full;
        queuedBytes += size;
        queue.push_back(std::move(message));
    }
    queueReady.notify_one();
    return RelayAdmission::Queued;
}

void RelayConnection::closeConnection() {
    closed = true;
    ChannelHandle old;
    {
        std::lock_guard<std::mutex> lock(socketLock);
        // Leaves the member empty, so a second call finds no handle to close again.
        old.swap(socket);
    }
    if (old && channel.closeHandle) channel.closeHandle(old);
    {
        std::lock_guard<std::mutex> lock(queueLock);
        queue.clear();
        queuedBytes = 0;
    }
    // Taking queueLock after setting `closed` ensures that a writer between its test and its wait
    // is not missed: it sees the flag or gets this wake-up.
    queueReady.notify_all();
    if (roomListener) roomListener();
}

// False means that the message was not queued, either because the relay was closed before or
// because this call has just closed it.
bool DriveRelay::enqueue(bool binary, std::vector<std::uint8_t> bytes) {
    const RelayAdmission admission =
        offer({binary, std::move(bytes)}, binary ? kDriveBinaryMax : kDriveTextMax, kDriveQueueMax, kDriveBytesMax);
    // The drive relay cuts off instead of waiting when a bound is reached.
    if (admission == RelayAdmission::Full) closeConnection();
    return admission == RelayAdmission::Queued;
}

// Returns 0 when the relay was closed and an error number when a send failed. A socket must be
// installed before the first message is taken, or the loop ends with kErrorInvalidHandle.
std::uint32_t writeQueued(RelayConnection& relay, RelayFraming framing) {
    while (!relay.closed.load()) {
        std::optional<RelayMessage> message = takeNext(relay);
        if (!message) break;
        // Fetched anew for each message, so a handle replaced by install() is used from the next
        // one on.
        const ChannelHandle socket = relay.currentSocket();
        if (!socket) return kErrorInvalidHandle;
        if (const std::uint32_t error = writeOne(relay, socket, framing, *message); error != 0) return error;
    }
    return 0;
}

void relayWriter(RelayConnection& relay, RelayFraming framing) {
    // The error number is dropped: however the loop ended, the relay is closed, and later offers
    // are answered with Closed.
    writeQueued(relay, framing);
    relay.closeConnection();
}

// enqueue() admits at most 294912 bytes a message, which fits the single send of Whole framing.
void driveRelayWriter(DriveRelay& relay) { relayWriter(relay, RelayFraming::Whole); }

void usbRelayWriter(UsbRelay& relay) { relayWriter(relay, RelayFraming::Fragmented); }

}  // namespace host::relay
