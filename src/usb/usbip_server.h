// The loopback USB/IP server of one USB redirection session: the virtual host controller driver
// connects to it, imports a device by bus id and sends the device's URBs as USB/IP commands,
// which go to the session core. Only the device list (always empty), the import, CMD_SUBMIT and
// CMD_UNLINK are spoken; there is no export table.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/loopback/peer_check_workers.h"
#include "foundation/time/stoppable_pause.h"
#include "usb/usb_events.h"
#include "usb/usb_session_core.h"
#include "usb/usbip_socket.h"

namespace host::usb {

class UsbIpServer {
public:
    // Admits an accepted connection (true) or refuses it; `owners` is the admission's batch of
    // owner lookups (none: each lookup reads afresh).
    using Access = std::function<bool(SocketValue socket, LoopbackOwnerBatch* owners)>;

    explicit UsbIpServer(UsbIpSocketAccess sockets = platformUsbIpSocketAccess(),
                         UsbEventSink events = operationalUsbEvents());
    ~UsbIpServer();
    UsbIpServer(const UsbIpServer&) = delete;
    UsbIpServer& operator=(const UsbIpServer&) = delete;

    // The admission the redirection uses: the peer end belongs to the System process. Costs the
    // one connection's lookup; runs on the admission threads, never on the accept thread.
    static Access systemPeerOnly(const UsbIpSocketAccess& sockets);

    // Stops any earlier run, listens on 127.0.0.1 and starts the accept thread. The port, or 0
    // when the listener could not be opened (then lastError() holds the socket error).
    std::uint16_t start(UsbSessionCore* core, Access access);
    // Ends the accept thread and every connection and closes the listener; returns when all
    // threads are joined. Harmless when stopped.
    void stop();
    int lastError() const { return lastError_; }

    static constexpr std::size_t kMaxConnections = 16;
    // The accept thread's wait for connections, and its pause after a wait that failed.
    static constexpr int kAcceptPollMs = 200;
    static constexpr int kConnectionTimeoutMs = 15000;
    // Accepted connections waiting for their admission, and the threads that decide it.
    static constexpr std::size_t kAdmissionThreads = 2;
    static constexpr std::size_t kAdmissionsQueued = 256;

private:
    struct Connection {
        SocketValue socket = kNoSocket;
        std::thread thread;
        std::mutex sendLock;  // keeps replies whole; guards `closed`
        bool closed = false;  // the socket is closed: late replies of the core go nowhere
        std::atomic<bool> finished{false};
    };

    void acceptLoop();
    void decide(SocketValue socket, bool admitted);
    void reapConnections();
    void serve(const std::shared_ptr<Connection>& connection);
    void closeConnection(Connection& connection);
    void shutdownConnection(Connection& connection);
    bool receiveExact(SocketValue socket, std::uint8_t* buffer, std::size_t count);
    bool sendAll(Connection& connection, const std::vector<std::uint8_t>& bytes);

    const UsbIpSocketAccess sockets_;
    const UsbEventSink events_;
    std::atomic<UsbSessionCore*> core_{nullptr};
    Access access_;
    SocketValue listener_ = kNoSocket;
    std::atomic<bool> stop_{true};
    std::thread acceptThread_;
    StoppablePause acceptPause_;
    std::mutex connectionsLock_;
    std::list<std::shared_ptr<Connection>> connections_;
    PeerCheckWorkers admissions_;
    int lastError_ = 0;
};

}  // namespace host::usb
