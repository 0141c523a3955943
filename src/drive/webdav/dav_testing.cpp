/*
 * Stands in for the drive and for sockets so that WebDAV server code can be driven from a test. A
 * request to the in-memory drive is logged, then left unanswered, held back or applied to a map
 * from path to node, and its future carries the result. The two socket fakes fill a
 * LoopbackSocketAccess table with lambdas that capture `this`, so a fake has to outlive whatever
 * still uses its table. One mutex per fake guards its state against calls from several threads.
 * The remaining helpers work on real loopback sockets or take a stream of answers apart for
 * checking.
 */
#include "drive/webdav/dav_testing.h"
#include "drive/drive_names.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace host::drive::webdav::testing {
namespace {

Result failure(const char* code) {
    Result r;
    r.error = code;
    return r;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

}  // namespace

// The root is an ordinary directory node under the empty path, so Stat and List find it by the
// same lookup as any other path.
FakeDrive::FakeDrive() { nodes_[""] = Node{true, {}, 0, false}; }

// Replaces the whole node, which also clears an earlier read-only mark, and does not ask for a
// parent, so a test may set up nodes in any order.
void FakeDrive::put(const std::string& path, std::string bytes, std::int64_t modified) {
    std::lock_guard lock(lock_);
    nodes_[path] = Node{false, std::move(bytes), modified, false};
}

void FakeDrive::mkdir(const std::string& path) {
    std::lock_guard lock(lock_);
    nodes_[path] = Node{true, {}, 0, false};
}

void FakeDrive::setReadOnly(const std::string& path, bool readOnly) {
    std::lock_guard lock(lock_);
    // `at` throws std::out_of_range for a path that is not there; operator[] would quietly add an
    // empty file instead.
    nodes_.at(path).readOnly = readOnly;
}

std::vector<std::string> FakeDrive::paths() {
    std::lock_guard lock(lock_);
    std::vector<std::string> out;
    for (const auto& [path, node] : nodes_) out.push_back(path);
    return out;
}

std::optional<FakeDrive::Node> FakeDrive::node(const std::string& path) {
    std::lock_guard lock(lock_);
    const auto found = nodes_.find(path);
    if (found == nodes_.end()) return std::nullopt;
    return found->second;
}

std::vector<FakeDrive::Seen> FakeDrive::seen() {
    std::lock_guard lock(lock_);
    return seen_;
}

std::vector<Op> FakeDrive::ops() {
    std::vector<Op> out;
    // seen() takes the lock itself. The mutex is not recursive, so this method must not hold it
    // around the call.
    for (const Seen& s : seen()) out.push_back(s.op);
    return out;
}

// With 3, the first two reads wait and the third one answers all three. Zero turns holding off,
// but a change of the count releases nothing by itself: held reads are looked at only when another
// read is held.
void FakeDrive::holdReadsUntil(std::size_t count) {
    std::lock_guard lock(lock_);
    holdReads_ = count;
}

// An empty optional lets later requests through again; those already parked stay unanswered.
void FakeDrive::neverAnswer(std::optional<Op> op) {
    std::lock_guard lock(lock_);
    never_ = op;
}

void FakeDrive::shortenReads(std::size_t bytes) {
    std::lock_guard lock(lock_);
    shorten_ = bytes;
}

void FakeDrive::answer(Op op, std::function<Result(const Request&)> answer) {
    std::lock_guard lock(lock_);
    if (answer)
        answers_[op] = std::move(answer);
    else
        answers_.erase(op);
}

// Must be above zero: a page of no entries would hand back the cursor it was given, and a caller
// following it would never reach the end.
void FakeDrive::pageSize(std::size_t entries) {
    std::lock_guard lock(lock_);
    pageSize_ = entries;
}

// The lock is held for the whole call, including a custom answer run by apply(). Such an answer
// must not call back into this object, or it would deadlock.
std::future<Result> FakeDrive::call(Request request) {
    std::lock_guard lock(lock_);
    // Recorded before any decision, so parked and held requests show up too, and before `request`
    // may be moved from below.
    seen_.push_back(Seen{request.op, request.path, request.to, request.offset, request.length, request.data.size(),
                         request.truncate, request.replace, request.dir, request.modified, request.cursor});
    std::promise<Result> promise;
    std::future<Result> future = promise.get_future();
    if (never_ && *never_ == request.op) {
        // Destroying the promise would make the future ready with a broken_promise error, so it is
        // kept to let the caller really wait.
        unanswered_.push_back(std::move(promise));
        return future;
    }
    if (request.op == Op::Read && holdReads_ > 0) {
        held_.emplace_back(std::move(request), std::move(promise));
        if (held_.size() >= holdReads_) {
            // Held reads are applied now, not when they arrived, so they see writes that were
            // applied in between.
            for (auto& [r, p] : held_) p.set_value(apply(r));
            held_.clear();
        }
        return future;
    }
    promise.set_value(apply(request));
    return future;
}

// Expects lock_ to be held by the caller. A custom answer takes precedence and replaces the
// operation entirely: the nodes are neither consulted nor changed for it.
Result FakeDrive::apply(const Request& request) {
    const auto custom = answers_.find(request.op);
    if (custom != answers_.end()) return custom->second(request);
    const auto found = nodes_.find(request.path);
    Result r;
    switch (request.op) {
        case Op::Stat: {
            if (found == nodes_.end()) return failure("drive_not_found");
            r.entry.name = drivePathName(request.path);
            r.entry.dir = found->second.dir;
            r.entry.size = found->second.bytes.size();
            r.entry.modified = found->second.modified;
            r.entry.readOnly = found->second.readOnly;
            return r;
        }
        case Op::List: {
            if (found == nodes_.end()) return failure("drive_not_found");
            std::vector<Entry> all;
            for (const auto& [path, node] : nodes_) {
                // Keeps direct children only; the root is skipped so that it cannot turn up as an
                // entry of its own listing.
                if (path.empty() || drivePathParent(path) != request.path) continue;
                Entry e;
                e.name = drivePathName(path);
                e.dir = node.dir;
                e.size = node.bytes.size();
                e.modified = node.modified;
                all.push_back(e);
            }
            // The cursor is an index into the path-ordered list, clamped so that a stale one gives
            // an empty last page. With 600 children and pages of 256, cursor 0 gives next 256,
            // cursor 256 gives next 512, and cursor 512 gives the last 88 and leaves `next` unset.
            const std::size_t start = std::min<std::size_t>(request.cursor, all.size());
            const std::size_t end = std::min(all.size(), start + pageSize_);
            r.entries.assign(all.begin() + static_cast<std::ptrdiff_t>(start), all.begin() + static_cast<std::ptrdiff_t>(end));
            if (end < all.size()) r.next = static_cast<std::uint32_t>(end);
            return r;
        }
        case Op::Read: {
            if (found == nodes_.end()) return failure("drive_not_found");
            const std::string& bytes = found->second.bytes;
            // Clamping the start first keeps the subtraction below from wrapping; a read at or
            // past the end succeeds with no data.
            const std::size_t start = std::min<std::size_t>(request.offset, bytes.size());
            std::size_t n = std::min<std::size_t>(request.length, bytes.size() - start);
            // The inner min stops the unsigned count from wrapping: 10 bytes shortened by 3 give
            // 7, shortened by 20 give 0.
            n -= std::min(n, shorten_);
            r.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                          bytes.begin() + static_cast<std::ptrdiff_t>(start + n));
            return r;
        }
        case Op::Write: {
            if (nodes_.count(drivePathParent(request.path)) == 0) return failure("drive_not_found");
            // operator[] adds an empty file when the path is new, so Write needs no Create before
            // it, only a parent that exists.
            Node& node = nodes_[request.path];
            if (node.dir) return failure("drive_is_directory");
            if (request.truncate) node.bytes.clear();
            // Only ever grows the file, filling a gap with zero bytes: 5 bytes at offset 10 in a
            // 4-byte file make it 15 long, with bytes 4 to 9 zero. The copy below relies on this
            // room.
            if (node.bytes.size() < request.offset + request.data.size())
                node.bytes.resize(static_cast<std::size_t>(request.offset + request.data.size()));
            std::copy(request.data.begin(), request.data.end(),
                      node.bytes.begin() + static_cast<std::ptrdiff_t>(request.offset));
            return r;
        }
        case Op::Create: {
            if (nodes_.count(drivePathParent(request.path)) == 0) return failure("drive_not_found");
            if (found != nodes_.end()) {
                // Creating over an existing file succeeds and keeps its bytes unless truncation is
                // asked for; it is refused as soon as either side is a directory.
                if (request.dir || found->second.dir) return failure("drive_exists");
                if (request.truncate) found->second.bytes.clear();
                return r;
            }
            nodes_[request.path] = Node{request.dir, {}, 0, false};
            return r;
        }
        case Op::Rename: {
            if (found == nodes_.end()) return failure("drive_not_found");
            if (nodes_.count(request.to) != 0 && !request.replace) return failure("drive_exists");
            // The copy has to come before the erase, which invalidates `found`. The erase in turn
            // comes before the insert, so that the old name is gone once the new one is set.
            Node moved = found->second;
            nodes_.erase(found);
            nodes_[request.to] = moved;
            return r;
        }
        case Op::Delete:
            if (found == nodes_.end()) return failure("drive_not_found");
            nodes_.erase(found);
            return r;
        case Op::Touch:
            if (found == nodes_.end()) return failure("drive_not_found");
            if (found->second.dir) return failure("drive_is_directory");
            found->second.modified = request.modified;
            return r;
        case Op::SetSize:
            if (found == nodes_.end()) return failure("drive_not_found");
            if (found->second.dir) return failure("drive_is_directory");
            // Cuts the file or extends it with zero bytes.
            found->second.bytes.resize(static_cast<std::size_t>(request.size));
            return r;
        case Op::Flush:
            if (found == nodes_.end()) return failure("drive_not_found");
            return r;
        default:
            return failure("drive_io_failed");
    }
}

namespace {

// Listeners that never see a connection, so that a started server serves the script itself.
void idleListeners(LoopbackSocketAccess& access) {
    // The numbers 100 and 101 matter: the close functions of both fakes take sockets below 100 for
    // the connection and ignore the listeners.
    access.listen = [](std::uint16_t, int, std::uint32_t&) -> SocketValue { return 100; };
    access.listen6 = [](std::uint16_t, int, std::uint32_t&) -> SocketValue { return 101; };
    access.localPort = [](SocketValue) -> std::uint16_t { return 4242; };
    access.waitAnyReadable = [](const std::vector<SocketValue>& sockets, std::uint32_t, std::vector<bool>& ready) {
        ready.assign(sockets.size(), false);
        // The short sleep keeps a server's accept loop from spinning, since no listener ever
        // becomes ready.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
    };
    access.setSendTimeout = [](SocketValue, std::uint32_t) { return true; };
    access.setNoDelay = [](SocketValue) { return true; };
    access.shutdownBoth = [](SocketValue) {};
}

}  // namespace

// The table's functions share the script position, the sent bytes and the list of time-outs under
// one lock, so the table can serve one thread while the test inspects the results from another.
ScriptedSocket::ScriptedSocket(std::string inbound, std::size_t piece, bool timeOutAtEnd)
    : inbound_(std::move(inbound)), piece_(piece), timeOutAtEnd_(timeOutAtEnd) {
    access_.setReceiveTimeout = [this](SocketValue, std::uint32_t ms) {
        std::lock_guard lock(lock_);
        timeouts_.push_back(ms);
        return true;
    };
    idleListeners(access_);
    access_.receive = [this](SocketValue, void* buffer, std::size_t size) -> std::int64_t {
        std::lock_guard lock(lock_);
        // The time-out is reported only if the last one set was 120000 ms. Under any other value
        // the end of the script reads as a closed peer, even with timeOutAtEnd.
        if (position_ >= inbound_.size()) {
            // After the script: the idle time-out fires (as SO_RCVTIMEO would), or the peer is gone.
            if (timeOutAtEnd_ && !timeouts_.empty() && timeouts_.back() == 120000) return -1;
            return 0;
        }
        // With 10 bytes of script and a piece of 4, successive calls return 4, 4 and 2. A piece of
        // zero would return 0 at once, which looks like a closed peer.
        const std::size_t n = std::min({size, piece_, inbound_.size() - position_});
        std::copy_n(inbound_.data() + position_, n, static_cast<char*>(buffer));
        position_ += n;
        return static_cast<std::int64_t>(n);
    };
    access_.send = [this](SocketValue, const void* data, std::size_t size) -> std::int64_t {
        std::lock_guard lock(lock_);
        sent_.append(static_cast<const char*>(data), size);
        return static_cast<std::int64_t>(size);
    };
    access_.shutdownSend = [](SocketValue) {};
    access_.shutdownBoth = [](SocketValue) {};
    access_.close = [this](SocketValue socket) {
        std::lock_guard lock(lock_);
        // Closing a listener also comes through here and must not count as the connection's end.
        if (socket < 100) closed_ = true;
    };
}

std::string ScriptedSocket::sent() {
    std::lock_guard lock(lock_);
    return sent_;
}

std::vector<std::uint32_t> ScriptedSocket::receiveTimeouts() {
    std::lock_guard lock(lock_);
    return timeouts_;
}

bool ScriptedSocket::closed() {
    std::lock_guard lock(lock_);
    return closed_;
}

// Runs on simulated time: now_ moves only inside receive, so long waits cost the test nothing.
// Each step becomes readable at its atMs, and steps are handed out in the order given, not sorted.
PacedSocket::PacedSocket(std::vector<Step> steps) : steps_(std::move(steps)) {
    idleListeners(access_);
    access_.setReceiveTimeout = [this](SocketValue, std::uint32_t ms) {
        std::lock_guard lock(lock_);
        timeout_ = ms;
        return true;
    };
    access_.receive = [this](SocketValue, void* buffer, std::size_t size) -> std::int64_t {
        std::lock_guard lock(lock_);
        // A wait that ends before the next step is due moves the clock by the full time-out and
        // fails. With a time-out of 1000 and a step at 2500, two calls return -1 at 1000 and 2000,
        // and the third delivers at 2500. A time-out of 0 means waiting without limit, so then
        // only the end of the steps returns 0.
        if (next_ >= steps_.size() || (timeout_ != 0 && steps_[next_].atMs > now_ + timeout_)) {
            if (timeout_ == 0) return 0;
            now_ += timeout_;
            return -1;
        }
        Step& step = steps_[next_];
        // A step that is already overdue must not turn the clock back.
        now_ = std::max(now_, step.atMs);
        const std::size_t n = std::min(size, step.bytes.size());
        std::copy_n(step.bytes.data(), n, static_cast<char*>(buffer));
        step.bytes.erase(0, n);
        // A step larger than the buffer stays current until drained, its later parts arriving at
        // the same time. A step without bytes returns 0, so it reads as the peer closing.
        if (step.bytes.empty()) ++next_;
        return static_cast<std::int64_t>(n);
    };
    access_.send = [this](SocketValue, const void* data, std::size_t size) -> std::int64_t {
        std::lock_guard lock(lock_);
        sent_.append(static_cast<const char*>(data), size);
        return static_cast<std::int64_t>(size);
    };
    access_.shutdownSend = [this](SocketValue) {
        std::lock_guard lock(lock_);
        // Only the first shutdown sets the time; later ones leave it alone.
        if (!ended_) ended_ = now_;
    };
    access_.close = [this](SocketValue socket) {
        std::lock_guard lock(lock_);
        if (socket < 100 && !closed_) closed_ = now_;
    };
}

std::function<std::uint64_t()> PacedSocket::clock() {
    // Reads the same simulated time that receive advances, so deadlines measured with it agree
    // with the script. The function captures `this` and must not outlive the socket.
    return [this] {
        std::lock_guard lock(lock_);
        return now_;
    };
}

std::string PacedSocket::sent() {
    std::lock_guard lock(lock_);
    return sent_;
}

std::optional<std::uint64_t> PacedSocket::endedAtMs() {
    std::lock_guard lock(lock_);
    return ended_;
}

std::optional<std::uint64_t> PacedSocket::closedAtMs() {
    std::lock_guard lock(lock_);
    return closed_;
}

// Finds out by trial whether the system can name the owner of a loopback peer: it connects to its
// own listener and checks that the lookup returns this process. Any failure on the way gives
// false.
bool peerOwnersKnown(bool ipv6) {
    const LoopbackSocketAccess& a = sharedLoopbackSocketAccess();
    std::uint32_t error = 0;
    // The IPv6 listener takes the port the IPv4 one got, as the server does.
    const SocketValue v4 = a.listen(0, 4, error);
    if (v4 == kNoSocket) return false;
    const std::uint16_t port = a.localPort(v4);
    const SocketValue listener = ipv6 ? a.listen6(port, 4, error) : v4;
    bool known = false;
    // The client can connect before accept is called, because the listen backlog completes the
    // connection; that lets one thread play both sides.
    const SocketValue client = listener == kNoSocket || port == 0 ? kNoSocket : connectLoopback(port, ipv6);
    if (client != kNoSocket && a.waitReadable(listener, 10000) == 1) {
        const SocketValue accepted = a.accept(listener);
        if (accepted != kNoSocket) {
            known = loopbackPeerProcessId(a, accepted) == thisProcessId();
            a.close(accepted);
        }
    }
    if (client != kNoSocket) clientClose(client);
    // For IPv4 `listener` is v4 itself, so the comparison prevents closing it twice.
    if (listener != kNoSocket && listener != v4) a.close(listener);
    a.close(v4);
    return known;
}

// Returns the real sockets where owner lookup works and otherwise the same sockets with a
// connection table kept here. The trial runs once, on first use, and its outcome holds for the
// rest of the process.
const LoopbackSocketAccess& socketsNamingThisProcess() {
    static const LoopbackSocketAccess access = [] {
        LoopbackSocketAccess a = sharedLoopbackSocketAccess();
        if (peerOwnersKnown(false)) return a;
        // The table holds a row for every connection the listeners have accepted, owned by this
        // process, as the system's would hold it from before its check began (one reading may
        // serve a whole batch of checks); Wine's own table takes a fifth of a second to read and
        // names no owner anyway. The oldest rows go past a few thousand.
        struct Accepted {
            std::mutex lock;
            std::deque<TcpOwnerRow> rows;
            std::deque<Tcp6OwnerRow> rows6;
        };
        static Accepted accepted;
        // The wrapper needs its own copies of the original functions: `a` is local to this
        // initializer, and its accept is overwritten just below.
        const auto accept = a.accept;
        const auto ends = a.ends;
        const auto ends6 = a.ends6;
        a.accept = [accept, ends, ends6](SocketValue listener) {
            const SocketValue s = accept(listener);
            if (s == kNoSocket) return s;
            constexpr std::size_t kRowsKept = 4096;
            Ipv4End local, peer;
            Ipv6End local6, peer6;
            std::lock_guard lock(accepted.lock);
            if (ends(s, local, peer)) {
                // The peer's end goes first because the row describes the client's socket, seen
                // from the client: its own address, then the one it is connected to. The row is in
                // place before accept returns, so a check made right afterwards finds it.
                accepted.rows.push_back(TcpOwnerRow{peer, local, thisProcessId()});
                if (accepted.rows.size() > kRowsKept) accepted.rows.pop_front();
            } else if (ends6 && ends6(s, local6, peer6)) {
                accepted.rows6.push_back(Tcp6OwnerRow{peer6, local6, thisProcessId()});
                if (accepted.rows6.size() > kRowsKept) accepted.rows6.pop_front();
            }
            return s;
        };
        a.connections = [](std::vector<TcpOwnerRow>& rows) {
            std::lock_guard lock(accepted.lock);
            rows.assign(accepted.rows.begin(), accepted.rows.end());
            return true;
        };
        a.connections6 = [](std::vector<Tcp6OwnerRow>& rows) {
            std::lock_guard lock(accepted.lock);
            rows.assign(accepted.rows6.begin(), accepted.rows6.end());
            return true;
        };
        return a;
    }();
    return access;
}

DavListenerOptions servedToThisProcess(std::uint32_t headDeadlineMs) {
    DavListenerOptions options;
    // Naming this process as the redirector makes connections opened by the test itself count as
    // the redirector's.
    options.redirectorProcessId = [] { return thisProcessId(); };
    options.headDeadlineMs = headDeadlineMs;
    return options;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty,
// since the search would then never advance.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

std::vector<Answer> parseAnswers(const std::string& stream, bool headOnly) {
    std::vector<Answer> answers;
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t headEnd = stream.find("\r\n\r\n", at);
        if (headEnd == std::string::npos) break;
        Answer a;
        const std::string head = stream.substr(at, headEnd - at);
        // The status sits behind the nine characters of "HTTP/1.1 ", so "HTTP/1.1 207
        // Multi-Status" gives 207. A head shorter than that makes substr throw.
        a.status = std::atoi(head.substr(9, 3).c_str());
        std::size_t line = head.find("\r\n");
        while (line != std::string::npos) {
            const std::size_t next = head.find("\r\n", line + 2);
            const std::string header = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
            const std::size_t colon = header.find(": ");
            if (colon != std::string::npos) a.headers[lower(header.substr(0, colon))] = header.substr(colon + 2);
            line = next;
        }
        at = headEnd + 4;
        // An interim 100 has no body and is left out, so that the answers line up with the
        // requests.
        if (a.status == 100) continue;
        // With headOnly no body is read, because an answer to HEAD may announce a length without
        // sending the bytes. The lookups by operator[] leave an empty entry in `headers` for a
        // name that was absent.
        if (!headOnly && a.headers["transfer-encoding"] == "chunked") {
            for (;;) {
                const std::size_t eol = stream.find("\r\n", at);
                if (eol == std::string::npos) break;
                // Chunk sizes are hexadecimal: "1a" announces 26 bytes. The size line, the data
                // and the line break after it are each stepped over.
                const std::size_t size = std::strtoul(stream.substr(at, eol - at).c_str(), nullptr, 16);
                at = eol + 2;
                if (size == 0) {
                    // Skips the empty line after the zero chunk; trailer fields are not expected
                    // here.
                    at += 2;
                    break;
                }
                a.body += stream.substr(at, size);
                at += size + 2;
            }
        } else if (!headOnly) {
            // A missing Content-Length is an empty string, which strtoul reads as 0, giving an
            // empty body.
            const std::size_t length = std::strtoul(a.headers["content-length"].c_str(), nullptr, 10);
            a.body = stream.substr(at, length);
            // Advances by what is really there, so a truncated last body ends the loop exactly at
            // the end of the stream.
            at += std::min(length, stream.size() - at);
        }
        answers.push_back(std::move(a));
    }
    return answers;
}

}  // namespace host::drive::webdav::testing
