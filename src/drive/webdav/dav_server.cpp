/*
 * Runs the loopback HTTP server behind the mapped drives, from listening to closing each
 * connection. One thread accepts sockets and queues them for a peer check; those that pass get a
 * thread of their own in admit, where serve reads request after request and hands them to
 * handleRequest. Drive requests go to the Backend as futures that are waited for under a time
 * limit. stateLock_ makes start and stop take turns, while connectionLock_ guards the shares,
 * uploads, notice callback and connections. Shutting down follows the same path: accepting,
 * checks, then connections.
 */
#include "drive/webdav/dav_server.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "foundation/platform/thread_start.h"

namespace host::drive::webdav {
namespace {

constexpr std::uint32_t kDrainWaitMs = 1000;
constexpr std::size_t kDrainBytes = 4194304;
constexpr std::size_t kDrainPiece = 16384;
// SOMAXCONN on Windows; Linux caps any larger backlog at its own maximum.
constexpr int kListenBacklog = 0x7fffffff;

}  // namespace

std::uint64_t steadyMilliseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

LoopbackDavServer::LoopbackDavServer(Backend& requests, std::int64_t timeoutMs, const LoopbackSocketAccess& sockets,
                                     const DavPlatformAccess& platform, const CryptoAccess& crypto, DriveEventSink events)
    : LoopbackDavServer(requests, timeoutMs, DavListenerOptions{}, sockets, platform, crypto, std::move(events)) {}

LoopbackDavServer::LoopbackDavServer(Backend& requests, std::int64_t timeoutMs, DavListenerOptions options,
                                     const LoopbackSocketAccess& sockets, const DavPlatformAccess& platform,
                                     const CryptoAccess& crypto, DriveEventSink events)
    : requests_(requests),
      timeoutMs_(timeoutMs),
      sockets_(sockets),
      platform_(platform),
      crypto_(crypto),
      options_(std::move(options)),
      checks_(
          kPeerCheckers, kPeerChecksQueued, [this](SocketValue socket, LoopbackOwnerBatch& owners) { return fromRedirector(socket, owners); },
          [this](SocketValue socket, bool allowed) { decide(socket, allowed); },
          [this](SocketValue socket) { sockets_.close(socket); }),
      redirector_(options_.redirectorProcessId, kRedirectorKeepMs, sockets_.holdProcess),
      events_(std::move(events)) {
    if (!options_.nowMs) options_.nowMs = &steadyMilliseconds;
    if (!options_.uploadClockMs) options_.uploadClockMs = &steadyMilliseconds;
}

LoopbackDavServer::~LoopbackDavServer() { stop(); }

std::uint16_t LoopbackDavServer::start() {
    std::lock_guard state(stateLock_);
    if (port_ != 0) return port_;
    std::uint16_t chosen = 0;
    for (int attempt = 0; attempt < kListenAttempts && chosen == 0; ++attempt) {
        std::uint32_t error = 0;
        // Port 0 lets the system pick a free port; the IPv6 listener below must then get the same
        // number, since port_ holds just one.
        const SocketValue v4 = sockets_.listen ? sockets_.listen(0, kListenBacklog, error) : kNoSocket;
        if (v4 == kNoSocket) continue;
        const std::uint16_t port = sockets_.localPort(v4);
        if (port == 0) {
            sockets_.close(v4);
            continue;
        }
        error = 0;
        const SocketValue v6 = sockets_.listen6 ? sockets_.listen6(port, kListenBacklog, error) : kNoSocket;
        // The test for 0 matters where listen6 is absent: error stays 0, and should
        // addressInUseError be 0 too, every attempt would be thrown away instead of serving IPv4
        // alone.
        if (v6 == kNoSocket && error == sockets_.addressInUseError && error != 0) {
            // The port is free on 127.0.0.1 but taken on ::1: try another one.
            sockets_.close(v4);
            continue;
        }
        listeners_[0] = v4;
        listeners_[1] = v6;  // none: another failure, such as no IPv6 at all; serve IPv4 alone
        chosen = port;
    }
    if (chosen == 0) throw std::runtime_error("drive_server_failed");
    // Cleared before the threads start, because acceptLoop leaves at once when it is set, as it is
    // after an earlier stop.
    stopping_ = false;
    try {
        if (!checks_.start()) throw std::runtime_error("drive_server_failed");
        acceptThread_ = startThread(ThreadRole::driveServerAccept, [this] { acceptLoop(); });
    } catch (...) {
        // The accept thread may not exist yet, which stopThreads allows for. port_ is still 0, so
        // a later start tries afresh.
        stopThreads();
        for (SocketValue& listener : listeners_) {
            if (listener != kNoSocket) sockets_.close(listener);
            listener = kNoSocket;
        }
        throw std::runtime_error("drive_server_failed");
    }
    port_ = chosen;
    return chosen;
}

void LoopbackDavServer::stopThreads() {
    stopping_ = true;
    acceptPause_.wake();
    // The accept thread goes first because it submits to checks_. The wake cuts short only the
    // pause; a wait in waitAnyReadable runs to its own poll limit.
    if (acceptThread_.joinable()) acceptThread_.join();
    // Before the connection list is taken: a check may still be admitting one.
    checks_.stop();
}

void LoopbackDavServer::stop() {
    std::lock_guard state(stateLock_);
    stopThreads();
    for (SocketValue& listener : listeners_) {
        if (listener != kNoSocket) sockets_.close(listener);
        listener = kNoSocket;
    }
    std::list<ConnectionEntry> taken;
    {
        std::lock_guard lock(connectionLock_);
        // Sockets still in the set are not yet closed, as serve takes them out first, so this
        // cannot hit a reused number. The shutdown ends receives that block, and each thread
        // closes its own socket.
        for (SocketValue socket : openSockets_) sockets_.shutdownBoth(socket);
        // The list is taken out so that the joins run without connectionLock_; serve needs that
        // lock to finish, and joining under it would hang.
        taken.swap(connections_);
    }
    for (ConnectionEntry& entry : taken) {
        if (entry.thread.joinable()) entry.thread.join();
    }
    port_ = 0;
    clearShares();
}

void LoopbackDavServer::clearShares() {
    std::lock_guard lock(connectionLock_);
    shares_.clear();
}

void LoopbackDavServer::setShare(const std::string& token, DavShare share) {
    std::lock_guard lock(connectionLock_);
    shares_[token] = std::move(share);
}

void LoopbackDavServer::removeShare(const std::string& token) {
    std::lock_guard lock(connectionLock_);
    shares_.erase(token);
}

void LoopbackDavServer::setNoticeCallback(std::function<void(const std::string& shareId)> callback) {
    std::lock_guard lock(connectionLock_);
    notice_ = std::move(callback);
}

std::size_t LoopbackDavServer::openConnections() {
    std::lock_guard lock(connectionLock_);
    return openSockets_.size();
}

std::size_t LoopbackDavServer::shareCount() {
    std::lock_guard lock(connectionLock_);
    return shares_.size();
}

void LoopbackDavServer::acceptLoop() {
    // Positions here match those in ready. The copy stays right because the listeners change only
    // once this thread has been joined.
    std::vector<SocketValue> listening;
    for (SocketValue listener : listeners_) {
        if (listener != kNoSocket) listening.push_back(listener);
    }
    std::vector<bool> ready;
    while (!stopping_) {
        const int woken = sockets_.waitAnyReadable(listening, kAcceptPollMs, ready);
        if (woken == 0) continue;
        // A failed wait, or one woken by a listener's error with no connection waiting, is waited
        // out rather than tried again at once; the listeners stay, since the mapped drives name
        // their port.
        if (woken < 0 || std::find(ready.begin(), ready.end(), true) == ready.end()) {
            if (!acceptPause_.wait(stopping_, std::chrono::milliseconds(kAcceptPollMs))) break;
            continue;
        }
        for (std::size_t i = 0; i < listening.size(); ++i) {
            if (!ready[i]) continue;
            const SocketValue accepted = sockets_.accept(listening[i]);
            if (accepted == kNoSocket) {
                // Refused (no descriptor or memory left for now): the connection stays in the
                // backlog and the listener ready, so it is waited out as a failed wait is.
                if (!acceptPause_.wait(stopping_, std::chrono::milliseconds(kAcceptPollMs))) return;
                continue;
            }
            checks_.submit(accepted);
        }
    }
}

void LoopbackDavServer::decide(SocketValue socket, bool allowed) {
    if (allowed) {
        admit(socket);
        return;
    }
    sockets_.close(socket);  // unread and unanswered, as over the limit
    refused_.fetch_add(1);
}

bool LoopbackDavServer::fromRedirector(SocketValue socket, LoopbackOwnerBatch& owners) {
    try {
        return loopbackPeerIsKept(sockets_, socket, redirector_, &owners);
    } catch (...) {
        // A check that fails with an exception counts as a refusal, so decide closes the socket.
        return false;
    }
}

void LoopbackDavServer::admit(SocketValue socket) {
    std::lock_guard lock(connectionLock_);
    // Ended threads are collected here, at the next admission. The join is short and cannot hang
    // on connectionLock_, since done is set after serve has last used it.
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
    // The limit counts sockets not yet closed, including those still draining; list entries of
    // ended threads do not count.
    if (stopping_ || openSockets_.size() >= kMaxConnections) {
        sockets_.close(socket);  // nothing is sent: the client sees the connection end
        return;
    }
    openSockets_.insert(socket);
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread = startThread(ThreadRole::driveServerConnection, [this, socket, done] {
            serve(socket);
            done->store(true);
        });
        connections_.push_back(ConnectionEntry{std::move(thread), done});
    } catch (const std::exception&) {
        // No thread will ever close it, so nothing else would take it out of the set.
        openSockets_.erase(socket);
        sockets_.close(socket);
    }
}

void LoopbackDavServer::serve(SocketValue socket) {
    sockets_.setReceiveTimeout(socket, kIdleMs);
    if (sockets_.setSendTimeout) sockets_.setSendTimeout(socket, kIdleMs);
    if (sockets_.setNoDelay) sockets_.setNoDelay(socket);
    try {
        HttpConnection connection(sockets_, socket);
        std::uint64_t headStart = options_.nowMs();
        bool first = true;
        while (!stopping_) {
            // Bytes of a next request that came along with the last one are already buffered, and
            // waiting for more would then stall on a client that has sent all it has.
            if (!first) {
                // Idle between requests under the receive limit; the next head's time starts with
                // its first byte.
                if (connection.buffered().empty() && !connection.fill()) break;
                headStart = options_.nowMs();
            }
            first = false;
            HttpRequestHead request;
            // Covers the whole head however slowly it trickles in: with a limit of 10000 ms, a
            // head begun at 5000 must be complete by 15000. The clock is passed by address, so
            // options_ must outlive the connection, which the join in stop ensures.
            connection.setDeadline(&options_.nowMs, headStart + options_.headDeadlineMs);
            const int read = readHttpRequestHead(connection, request);
            connection.clearDeadline();
            sockets_.setReceiveTimeout(socket, kIdleMs);
            // 1 is a complete head; 0 ends the connection without an answer, and any other value
            // is sent as the HTTP status before closing.
            if (read == 1) {
                if (!handleRequest(connection, request) || stopping_) break;
                continue;
            }
            if (read != 0) sendHttpResponse(sockets_, socket, read, false, {}, {}, false);
            break;
        }
    } catch (...) {
        // The connection ends; the server goes on.
    }
    // Let the client read the answer before the socket goes: half-close, then drain briefly. The
    // second is for the whole drain, not for each receive, or a peer sending a byte a second
    // would keep the place.
    if (sockets_.shutdownSend) sockets_.shutdownSend(socket);
    std::vector<char> sink(kDrainPiece);
    std::size_t drained = 0;
    const std::uint64_t drainEnd = options_.nowMs() + kDrainWaitMs;
    while (!stopping_ && drained < kDrainBytes) {
        const std::uint64_t now = options_.nowMs();
        if (now >= drainEnd) break;
        // The time left shrinks with each round: begun at 5000, the drain ends at 6000, and a
        // receive at 5300 may wait 700. The check above keeps the difference from wrapping round
        // or being 0, which socket timeouts take as no limit.
        sockets_.setReceiveTimeout(socket, static_cast<std::uint32_t>(drainEnd - now));
        const std::int64_t n = sockets_.receive(socket, sink.data(), sink.size());
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
    {
        std::lock_guard lock(connectionLock_);
        // Out of the set before the close, because the system may give the number to a new socket
        // at once, and stop would shut that one down.
        openSockets_.erase(socket);
    }
    sockets_.close(socket);
}

Result LoopbackDavServer::driveCall(Request request) {
    std::future<Result> pending = requests_.call(std::move(request));
    return awaitResult(pending);
}

// Turns a missing future, a late answer and a thrown one into error results, so callers need not
// handle those cases apart. A timeout does not cancel the request; the drive may still carry it
// out.
Result LoopbackDavServer::awaitResult(std::future<Result>& pending) {
    Result result;
    if (!pending.valid()) {
        result.error = "drive_unavailable";
        return result;
    }
    if (pending.wait_for(std::chrono::milliseconds(timeoutMs_)) != std::future_status::ready) {
        result.error = "drive_timeout";
        return result;
    }
    try {
        return pending.get();
    } catch (...) {
        result = Result{};
        result.error = "drive_unavailable";
        return result;
    }
}

void LoopbackDavServer::reportLargeFile(const std::string& shareId) {
    std::function<void(const std::string&)> notice;
    {
        std::lock_guard lock(connectionLock_);
        // Copied under the lock and called outside it, so the callback may call back into the
        // server without a deadlock.
        notice = notice_;
    }
    if (notice) notice(shareId);
}

void LoopbackDavServer::reportOddNames(std::uint64_t listed, std::uint64_t skipped) {
    try {
        if (events_) events_(driveEventValues(kOddNamesStage, false, static_cast<std::int64_t>(listed),
                                              static_cast<std::int64_t>(skipped), "", 0));
    } catch (...) {
        // A record that cannot be written is lost; the listing stands.
    }
}

void LoopbackDavServer::beginUpload(const std::string& shareId, const std::string& path) {
    std::lock_guard lock(connectionLock_);
    // The key joins share and path, so notes.txt on share a becomes a/notes.txt; endUpload,
    // uploading and the sightings must build it alike.
    uploads_.insert(shareId + "/" + path);
}

void LoopbackDavServer::endUpload(const std::string& shareId, const std::string& path) {
    std::lock_guard lock(connectionLock_);
    uploads_.erase(shareId + "/" + path);
}

bool LoopbackDavServer::uploading(const std::string& shareId, const std::string& path) {
    std::lock_guard lock(connectionLock_);
    return uploads_.count(shareId + "/" + path) != 0;
}

bool LoopbackDavServer::leftoverUpload(const std::string& shareId, const std::string& path, const Entry& entry) {
    // A directory or a file being uploaded right now leaves no sighting. uploading takes
    // connectionLock_, so callers must not hold it.
    if (entry.dir || uploading(shareId, path)) return false;
    return sightings_.leftover(shareId + "/" + path, entry.size, entry.modified,
                               static_cast<std::int64_t>(options_.uploadClockMs()));
}

void LoopbackDavServer::sweptUpload(const std::string& shareId, const std::string& path) {
    sightings_.forget(shareId + "/" + path);
}

DavServerFactory webDavServers() {
    return [](Backend& requests, std::int64_t timeoutMs) -> std::unique_ptr<DavServer> {
        // The server is returned unstarted and keeps a reference to requests, so the backend must
        // outlive it.
        return std::make_unique<LoopbackDavServer>(requests, timeoutMs);
    };
}

}  // namespace host::drive::webdav
