#include "usb/usbip_server.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "foundation/platform/thread_start.h"

namespace host::usb {
namespace {

constexpr std::size_t kPiece = 1 << 20;

}  // namespace

UsbIpServer::UsbIpServer(UsbIpSocketAccess sockets, UsbEventSink events)
    : sockets_(std::move(sockets)),
      events_(std::move(events)),
      admissions_(
          kAdmissionThreads, kAdmissionsQueued,
          [this](SocketValue socket, LoopbackOwnerBatch& owners) { return access_ && access_(socket, &owners); },
          [this](SocketValue socket, bool admitted) { decide(socket, admitted); },
          [this](SocketValue socket) { sockets_.close(socket); }) {}

UsbIpServer::~UsbIpServer() { stop(); }

UsbIpServer::Access UsbIpServer::systemPeerOnly(const UsbIpSocketAccess& sockets) {
    return [peerIs = sockets.peerIs, system = sockets.systemProcessId](SocketValue socket, LoopbackOwnerBatch* owners) {
        return peerIs && system && peerIs(socket, system(), owners);
    };
}

std::uint16_t UsbIpServer::start(UsbSessionCore* core, Access access) {
    stop();
    std::uint16_t port = 0;
    int error = 0;
    const SocketValue listener = sockets_.listenLoopback(port, error);
    if (listener == kNoSocket || port == 0) {
        if (listener != kNoSocket) sockets_.close(listener);
        lastError_ = error;
        return 0;
    }
    core_ = core;
    access_ = std::move(access);
    listener_ = listener;
    stop_ = false;
    if (!admissions_.start()) {
        stop();
        lastError_ = 0;
        return 0;
    }
    try {
        acceptThread_ = startThread(ThreadRole::usbIpAccept, [this] { acceptLoop(); });
    } catch (const std::exception&) {
        stop();
        lastError_ = 8;  // ERROR_NOT_ENOUGH_MEMORY
        return 0;
    }
    return port;
}

void UsbIpServer::stop() {
    stop_ = true;
    acceptPause_.wake();
    if (acceptThread_.joinable()) acceptThread_.join();
    // Before the connections are shut down: an admission may still be adding one.
    admissions_.stop();
    {
        std::lock_guard guard(connectionsLock_);
        for (auto& c : connections_) shutdownConnection(*c);
    }
    std::list<std::shared_ptr<Connection>> all;
    {
        std::lock_guard guard(connectionsLock_);
        all.swap(connections_);
    }
    for (auto& c : all) {
        if (c->thread.joinable()) c->thread.join();
        closeConnection(*c);
    }
    if (listener_ != kNoSocket) {
        sockets_.close(listener_);
        listener_ = kNoSocket;
    }
    core_ = nullptr;
}

void UsbIpServer::closeConnection(Connection& connection) {
    std::lock_guard guard(connection.sendLock);
    if (connection.closed) return;
    connection.closed = true;
    sockets_.close(connection.socket);
}

void UsbIpServer::shutdownConnection(Connection& connection) {
    std::lock_guard guard(connection.sendLock);
    if (!connection.closed) sockets_.shutdownBoth(connection.socket);
}

void UsbIpServer::reapConnections() {
    std::list<std::shared_ptr<Connection>> done;
    {
        std::lock_guard guard(connectionsLock_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->finished) {
                done.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : done) {
        if (c->thread.joinable()) c->thread.join();
        closeConnection(*c);
    }
}

void UsbIpServer::acceptLoop() {
    while (!stop_) {
        const int ready = sockets_.waitReadable(listener_, kAcceptPollMs);
        reapConnections();
        if (ready < 0) {
            // A failed wait is waited out on the same listener: the controller reaches the
            // session's devices at its port, so a new one would lose them.
            if (!acceptPause_.wait(stop_, std::chrono::milliseconds(kAcceptPollMs))) break;
            continue;
        }
        if (ready == 0 || stop_) continue;
        const SocketValue socket = sockets_.accept(listener_);
        if (socket == kNoSocket) {
            // Refused (no descriptor or memory left for now): the connection stays in the backlog
            // and the listener ready, so it is waited out as a failed wait is.
            if (!acceptPause_.wait(stop_, std::chrono::milliseconds(kAcceptPollMs))) break;
            continue;
        }
        admissions_.submit(socket);
    }
}

void UsbIpServer::decide(SocketValue socket, bool admitted) {
    if (!admitted) {
        logUsbAction(events_, 16, false, 1, 0);
        sockets_.shutdownBoth(socket);
        sockets_.close(socket);
        return;
    }
    auto connection = std::make_shared<Connection>();
    connection->socket = socket;
    std::lock_guard guard(connectionsLock_);
    if (stop_ || connections_.size() >= kMaxConnections) {
        sockets_.close(socket);
        return;
    }
    connections_.push_back(connection);
    try {
        connection->thread = startThread(ThreadRole::usbIpConnection, [this, connection] {
            try {
                serve(connection);
            } catch (...) {
                // Nothing leaves a connection thread; the connection just ends.
            }
            connection->finished = true;
        });
    } catch (...) {
        // Without a thread the connection cannot be served: the next pass closes it.
        connection->finished = true;
    }
}

bool UsbIpServer::receiveExact(SocketValue socket, std::uint8_t* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        if (stop_) return false;
        const int piece = static_cast<int>(std::min(count - done, kPiece));
        const int got = sockets_.receive(socket, buffer + done, piece);
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool UsbIpServer::sendAll(Connection& connection, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard guard(connection.sendLock);
    if (connection.closed) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const int piece = static_cast<int>(std::min(bytes.size() - done, kPiece));
        const int sent = sockets_.send(connection.socket, bytes.data() + done, piece);
        if (sent <= 0) {
            sockets_.shutdownBoth(connection.socket);
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

void UsbIpServer::serve(const std::shared_ptr<Connection>& shared) {
    Connection& connection = *shared;
    const SocketValue socket = connection.socket;
    sockets_.setTimeouts(socket, kConnectionTimeoutMs, kConnectionTimeoutMs);
    sockets_.setNoDelay(socket);
    std::uint8_t header[kUsbIpOpHeaderBytes];
    if (!receiveExact(socket, header, sizeof header)) return;
    const std::uint16_t version = static_cast<std::uint16_t>((header[0] << 8) | header[1]);
    const std::uint16_t code = static_cast<std::uint16_t>((header[2] << 8) | header[3]);
    if (version != kUsbIpVersion) return;
    if (code == kOpReqDevlist) {
        std::vector<std::uint8_t> reply = usbipOpHeader(kOpRepDevlist, 0);
        reply.insert(reply.end(), 4, 0);
        sendAll(connection, reply);
        return;
    }
    if (code != kOpReqImport) return;
    char busId[kUsbIpBusIdBytes];
    if (!receiveExact(socket, reinterpret_cast<std::uint8_t*>(busId), sizeof busId)) return;
    UsbSessionCore* core = core_.load();
    std::optional<ImportedDevice> device;
    if (std::memchr(busId, 0, sizeof busId) != nullptr && core != nullptr) {
        device = core->importDevice(
            // The core may reply after this thread ended: the replies hold the connection.
            std::string(busId), [this, shared](const std::vector<std::uint8_t>& bytes) { return sendAll(*shared, bytes); },
            [this, shared] { shutdownConnection(*shared); });
    }
    if (!device) {
        sendAll(connection, usbipOpHeader(kOpRepImport, kImportNoSuchDevice));
        return;
    }
    std::vector<std::uint8_t> reply = usbipOpHeader(kOpRepImport, 0);
    const std::vector<std::uint8_t> record = usbipDeviceRecord(device->description);
    reply.insert(reply.end(), record.begin(), record.end());
    if (!sendAll(connection, reply)) {
        core->importEnded(device->number);
        return;
    }
    sockets_.setTimeouts(socket, 0, kConnectionTimeoutMs);
    std::uint8_t command[kUsbIpCommandBytes];
    while (!stop_) {
        if (!receiveExact(socket, command, sizeof command)) break;
        Urb urb;
        if (!parseUsbIpCommand(command, urb)) break;
        if (urb.command == kCmdSubmit) {
            if (urb.direction == 0 && urb.transferBufferLength > 0) {
                if (static_cast<std::uint32_t>(urb.transferBufferLength) > kUsbIpMaxOutBytes) break;
                urb.data.resize(static_cast<std::size_t>(urb.transferBufferLength));
                if (!receiveExact(socket, urb.data.data(), urb.data.size())) break;
            }
            if (!core->submit(device->number, std::move(urb))) break;
        } else {
            if (!core->unlink(device->number, urb)) break;
        }
    }
    core->importEnded(device->number);
}

}  // namespace host::usb
