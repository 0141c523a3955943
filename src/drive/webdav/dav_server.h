// The loopback WebDAV server of one drive session: listeners on 127.0.0.1 and ::1 on one port the
// system picks, an accept thread, one thread per connection (64 at most), and the methods the
// Windows WebClient redirector uses, each turned into drive requests on the session's request
// table. Sockets go through the foundation's loopback socket table, so tests can hand in fakes.
//
// Only the redirector talks to it. Any local process can reach a loopback port, and a share's
// URL is no secret to the user's other programs: a connection whose other end is not the
// redirector's process is closed unread at accept, before it takes one of the 64 places, and the
// share token in the URL is the second check. A connection that took a place must bring each
// request head within a deadline of its own, so a peer trickling bytes cannot hold it.
// The owner check costs one connection's lookup, runs on a few checker threads rather than the
// accept thread, and keeps the redirector's process rather than asking for it at each accept,
// so a neighbour's connect flood cannot fill the listen queue ahead of the redirector. The
// process is kept by a hold on it, never by its id alone: once the WebClient service's process
// has ended, the process that gets its id is not served.
//
// The dialect is deliberately small. LOCK answers a fresh lock token that is recorded nowhere and
// UNLOCK accepts any token: the redirector refuses to write without a lock answer, while the
// client's own file system arbitrates real conflicts. PROPPATCH acknowledges the redirector's
// four Win32 properties and applies only the modification time, the one the "touch" request can
// carry. Neither is a lock manager or a property store, and neither should become one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drive/drive_events.h"
#include "drive/drive_mounters.h"
#include "drive/drive_names.h"
#include "drive/helpers/drive_availability.h"
#include "drive/upload_sightings.h"
#include "drive/webdav/dav_platform.h"
#include "foundation/crypto/crypto.h"
#include "foundation/loopback/loopback_http.h"
#include "foundation/loopback/peer_check_workers.h"
#include "foundation/time/stoppable_pause.h"

namespace host::drive::webdav {

inline constexpr int kListenAttempts = 16;
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::uint32_t kIdleMs = 120000;
inline constexpr std::uint32_t kHeadDeadlineMs = 10000;
inline constexpr std::uint32_t kAcceptPollMs = 200;
inline constexpr std::size_t kSmallBodyBytes = 65536;
inline constexpr std::uint64_t kMaxPutBytes = 1099511627776ull;  // 1 TiB
inline constexpr std::uint64_t kLargeFileBytes = 4294967295ull;  // above this WebClient cannot cope
inline constexpr std::size_t kReadsInFlight = 4;
inline constexpr std::size_t kWritesInFlight = 4;
// Accepted connections whose owner is being checked, and the threads that check them; past the
// queue's bound a new connection is closed at once.
inline constexpr std::size_t kPeerCheckers = 4;
inline constexpr std::size_t kPeerChecksQueued = 1024;
// How long the redirector's process is kept before the service manager is asked again.
inline constexpr std::uint64_t kRedirectorKeepMs = 1000;

class RequestBody;

std::uint64_t steadyMilliseconds();

// Whom the listener serves, and how long a request head may take.
struct DavListenerOptions {
    // The process of the redirector the session's drives are mapped through: the WebClient
    // service's, asked again once kRedirectorKeepMs has passed or that process has ended (the
    // service restarted). Only connections whose other end that process owns are served; none
    // while it answers 0.
    std::function<std::uint32_t()> redirectorProcessId = &webClientProcessId;
    // A connection's first head must be complete this long after it was accepted, a later one
    // this long after its first byte came; the wait between requests stays under kIdleMs.
    std::uint32_t headDeadlineMs = kHeadDeadlineMs;
    std::function<std::uint64_t()> nowMs = &steadyMilliseconds;
    // The steady clock by which a listed upload temporary is timed (UploadSightings).
    std::function<std::uint64_t()> uploadClockMs = &steadyMilliseconds;
};

class LoopbackDavServer : public DavServer {
public:
    // `events` takes the drive events the handlers record (the operational log by default).
    LoopbackDavServer(Backend& requests, std::int64_t timeoutMs,
                      const LoopbackSocketAccess& sockets = sharedLoopbackSocketAccess(),
                      const DavPlatformAccess& platform = sharedDavPlatformAccess(),
                      const CryptoAccess& crypto = sharedCryptoAccess(),
                      DriveEventSink events = operationalDriveEvents());
    LoopbackDavServer(Backend& requests, std::int64_t timeoutMs, DavListenerOptions options,
                      const LoopbackSocketAccess& sockets = sharedLoopbackSocketAccess(),
                      const DavPlatformAccess& platform = sharedDavPlatformAccess(),
                      const CryptoAccess& crypto = sharedCryptoAccess(),
                      DriveEventSink events = operationalDriveEvents());
    ~LoopbackDavServer() override;
    LoopbackDavServer(const LoopbackDavServer&) = delete;
    LoopbackDavServer& operator=(const LoopbackDavServer&) = delete;

    std::uint16_t start() override;
    void stop() override;
    void clearShares() override;
    void setShare(const std::string& token, DavShare share) override;
    void removeShare(const std::string& token) override;
    void setNoticeCallback(std::function<void(const std::string& shareId)> callback) override;

    std::uint16_t port() const { return port_.load(); }
    std::size_t openConnections();
    std::size_t shareCount();
    // Connections closed unread because another process than the redirector's held them.
    std::uint64_t refusedConnections() const { return refused_.load(); }
    // Serves one accepted socket on the calling thread until the connection ends (the
    // connection threads' body; tests call it with a fake socket).
    void serve(SocketValue socket);

    // For the method handlers.
    Result driveCall(Request request);
    Result awaitResult(std::future<Result>& pending);
    std::future<Result> send(Request request) { return requests_.call(std::move(request)); }
    void reportLargeFile(const std::string& shareId);
    // One event for a listing that left out `skipped` of the `listed` entries the client sent.
    void reportOddNames(std::uint64_t listed, std::uint64_t skipped);
    // Uploads in progress, by share id and the path of their temporary name: a listing never
    // sweeps one of them away.
    void beginUpload(const std::string& shareId, const std::string& path);
    void endUpload(const std::string& shareId, const std::string& path);
    bool uploading(const std::string& shareId, const std::string& path);
    // Whether the listed upload temporary at `path` is a leftover: one this session's listings
    // have seen unchanged for kUploadLeftoverAgeMs (UploadSightings), and no upload of its own.
    bool leftoverUpload(const std::string& shareId, const std::string& path, const Entry& entry);
    // The listing asks the leftover's delete.
    void sweptUpload(const std::string& shareId, const std::string& path);
    const LoopbackSocketAccess& sockets() const { return sockets_; }
    const DavPlatformAccess& platform() const { return platform_; }
    const CryptoAccess& crypto() const { return crypto_; }

private:
    struct ConnectionEntry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void stopThreads();
    void acceptLoop();
    void decide(SocketValue socket, bool allowed);
    bool fromRedirector(SocketValue socket, LoopbackOwnerBatch& owners);
    void admit(SocketValue socket);
    bool handleRequest(HttpConnection& connection, HttpRequestHead& request);

    Backend& requests_;
    const std::int64_t timeoutMs_;
    const LoopbackSocketAccess& sockets_;
    const DavPlatformAccess& platform_;
    const CryptoAccess& crypto_;
    DavListenerOptions options_;  // set once, before any thread starts
    std::recursive_mutex stateLock_;
    std::mutex connectionLock_;
    std::atomic<bool> stopping_{true};
    SocketValue listeners_[2] = {kNoSocket, kNoSocket};
    std::atomic<std::uint16_t> port_{0};
    std::thread acceptThread_;
    StoppablePause acceptPause_;
    PeerCheckWorkers checks_;
    KeptProcessId redirector_;
    std::atomic<std::uint64_t> refused_{0};
    std::function<void(const std::string&)> notice_;
    std::list<ConnectionEntry> connections_;
    std::set<SocketValue> openSockets_;
    std::map<std::string, DavShare> shares_;
    const DriveEventSink events_;
    std::set<std::string> uploads_;  // share id "/" path, under the connection lock
    UploadSightings sightings_;      // the same keys
};

// Real servers for the redirection.
DavServerFactory webDavServers();

}  // namespace host::drive::webdav
