// The host channel's WebSocket client for the Linux build: Boost.Beast over OpenSSL. Each
// connection runs its own I/O thread; the table's calls post one operation there and wait, so
// one receive (channel thread) and one send (sender thread) can be under way at the same time,
// as WinHTTP allows. Certificates are verified against the system trust store (SSL_CERT_FILE
// applies) with the host name checked; errors are reported as WinHTTP numbers.
//
// Beast does the upgrade and the reads (with its pongs and close replies); the channel's
// messages are framed here: every fragment of a message masked in one pass into one buffer and
// written with one gathered write. Beast's per-frame writes cost a write call, a TCP segment and
// a byte-wise masking pass per 8 KiB fragment, several times the cost of the bytes themselves.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "transport/host_channel_socket.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/text/text.h"
#include "foundation/platform/product_version.h"
#include "foundation/platform/thread_start.h"

namespace host {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::uint32_t kInvalidServerResponse = 12152;
#ifndef TCP_NOTSENT_LOWAT
#define TCP_NOTSENT_LOWAT 25
#endif
// A socket keeps its frame buffer between messages (no allocation and page faults per frame),
// but not one grown past this by a rare large message.
constexpr std::size_t kKeptFrameBufferBytes = 4u << 20;

// Below the WebSocket stream: the one writer of the connection. Beast's own frames (the upgrade
// request, pongs, a close reply) and the channel's messages each leave whole, one after the
// other, so no pong ever lands inside a message's frames.
template <class Next>
class WriteGate {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit WriteGate(Args&&... args) : next_(std::forward<Args>(args)...) {}

    Next& next_layer() { return next_; }
    const Next& next_layer() const { return next_; }
    executor_type get_executor() { return next_.get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    // Completes only once all of `buffers` is written: Beast writes a frame with one call.
    // The frame leaves from this gate's own copy, zeroed once written: a sequence of buffers
    // would otherwise be gathered into the TLS stream's kept buffer, where the upgrade request
    // (with the host token) stayed for as long as the connection.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                auto held = std::make_shared<std::decay_t<decltype(handler)>>(std::move(handler));
                auto finish = [this, held](beast::error_code ec, std::size_t n) {
                    auto h = std::move(*held);
                    const auto executor = asio::get_associated_executor(h, next_.get_executor());
                    asio::dispatch(executor, beast::bind_front_handler(std::move(h), ec, n));
                };
                enqueue([this, b, finish](bool refused) {
                    if (refused) {
                        asio::post(next_.get_executor(), [finish] { finish(asio::error::operation_aborted, 0); });
                        return;
                    }
                    const std::size_t size = asio::buffer_size(b);
                    if (gathered_.size() < size) gathered_.resize(size);
                    asio::buffer_copy(asio::buffer(gathered_.data(), size), b);
                    asio::async_write(next_, asio::buffer(gathered_.data(), size),
                                      [this, finish, size](beast::error_code ec, std::size_t n) {
                                          secureZero(gathered_.data(), size);
                                          finished();
                                          finish(ec, n);
                                      });
                });
            },
            token, buffers);
    }

    // One buffer written whole in as few calls as the socket takes; `progress(total)` after each.
    void writeWhole(asio::const_buffer buffer, std::function<void(std::size_t)> progress,
                    std::function<void(beast::error_code)> done) {
        enqueue([this, buffer, progress = std::move(progress), done = std::move(done)](bool refused) {
            if (refused) return done(asio::error::operation_aborted);
            const std::size_t size = buffer.size();
            asio::async_write(
                next_, buffer,
                [progress, size](const beast::error_code& ec, std::size_t n) -> std::size_t {
                    if (ec) return 0;
                    progress(n);
                    return size - n;  // asio's default caps each call at 64 KiB
                },
                [this, done](beast::error_code ec, std::size_t) {
                    finished();
                    done(ec);
                });
        });
    }

    // A teardown (after Beast's close reply) waits for the write under way and refuses the rest.
    void closeWrites(std::function<void()> then) {
        closed_ = true;
        if (!writing_) return then();
        afterWrite_ = std::move(then);
    }

private:
    void enqueue(std::function<void(bool refused)> start) {
        if (closed_) return start(true);
        if (writing_) {
            waiting_.push_back(std::move(start));
            return;
        }
        writing_ = true;
        start(false);
    }

    void finished() {
        while (closed_ && !waiting_.empty()) {
            auto refused = std::move(waiting_.front());
            waiting_.pop_front();
            refused(true);
        }
        if (waiting_.empty()) {
            writing_ = false;
            if (auto then = std::move(afterWrite_)) {
                afterWrite_ = nullptr;
                then();
            }
            return;
        }
        auto next = std::move(waiting_.front());
        waiting_.pop_front();
        next(false);
    }

    Next next_;
    std::vector<std::uint8_t> gathered_;
    bool writing_ = false;
    bool closed_ = false;
    std::deque<std::function<void(bool)>> waiting_;
    std::function<void()> afterWrite_;
};

template <class Next>
void teardown(beast::role_type role, WriteGate<Next>& gate, beast::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, gate.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, WriteGate<Next>& gate, Handler&& handler) {
    auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    gate.closeWrites([role, &gate, held] {
        using beast::websocket::async_teardown;
        async_teardown(role, gate.next_layer(), std::move(*held));
    });
}

// Masking keys drawn from the CSPRNG in bulk: one draw per 1024 frames, not one per frame.
class MaskKeys {
public:
    // The next key's four bytes, or null when the CSPRNG fails.
    const std::uint8_t* next() {
        if (used_ == pool_.size()) {
            if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) return nullptr;
            used_ = 0;
        }
        const std::uint8_t* key = pool_.data() + used_;
        used_ += 4;
        return key;
    }
    ~MaskKeys() { OPENSSL_cleanse(pool_.data(), pool_.size()); }

private:
    std::array<std::uint8_t, 4096> pool_{};
    std::size_t used_ = pool_.size();
};

// The frames of one message, masked: each fragment's header with a fresh key,
// then its payload XORed eight bytes at a time. `continuing`: the message's first fragment is a
// continuation of an earlier unfinished one. False when no key could be drawn.
bool buildFrames(const HostChannelAccess::Fragment* fragments, std::size_t count, bool& continuing, MaskKeys& keys,
                 std::vector<std::uint8_t>& out, std::vector<std::size_t>& ends) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += 14 + fragments[i].length;
    if (out.size() < total) out.resize(total);
    ends.clear();
    std::uint8_t* to = out.data();
    for (std::size_t i = 0; i < count; ++i) {
        const HostChannelAccess::Fragment& f = fragments[i];
        const bool text = f.bufferType == kWebSocketUtf8Message || f.bufferType == kWebSocketUtf8Fragment;
        const bool fin = f.bufferType == kWebSocketUtf8Message || f.bufferType == kWebSocketBinaryMessage;
        const std::uint8_t opcode = continuing ? 0 : (text ? 1 : 2);
        continuing = !fin;
        *to++ = static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode);
        const std::uint64_t length = f.length;
        if (length < 126) {
            *to++ = static_cast<std::uint8_t>(0x80 | length);
        } else if (length <= 0xFFFF) {
            *to++ = 0x80 | 126;
            *to++ = static_cast<std::uint8_t>(length >> 8);
            *to++ = static_cast<std::uint8_t>(length);
        } else {
            *to++ = 0x80 | 127;
            for (int b = 7; b >= 0; --b) *to++ = static_cast<std::uint8_t>(length >> (8 * b));
        }
        const std::uint8_t* key = keys.next();
        if (key == nullptr) return false;
        std::memcpy(to, key, 4);
        to += 4;
        std::uint64_t wide = 0;
        for (int b = 0; b < 8; ++b) wide |= static_cast<std::uint64_t>(key[b % 4]) << (8 * b);
        const std::uint8_t* from = f.data;
        std::size_t at = 0;
        for (; at + 8 <= f.length; at += 8) {
            std::uint64_t word;
            std::memcpy(&word, from + at, 8);
            word ^= wide;
            std::memcpy(to + at, &word, 8);
        }
        for (; at < f.length; ++at) to[at] = from[at] ^ key[at % 4];
        to += f.length;
        ends.push_back(static_cast<std::size_t>(to - out.data()));
    }
    return true;
}

struct Session {
    ChannelTimeouts timeouts;
};

struct Connection {
    std::shared_ptr<Session> session;
    std::string host;
    std::uint16_t port = 0;
};

using PlainSocket = websocket::stream<WriteGate<beast::tcp_stream>>;
using TlsSocket = websocket::stream<WriteGate<beast::ssl_stream<beast::tcp_stream>>>;

struct Socket {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    asio::ssl::context context{asio::ssl::context::tls_client};
    std::unique_ptr<PlainSocket> plain;
    std::unique_ptr<TlsSocket> tls;
    int sendMs = 8000;
    // One message at a time: its frame buffer and whether the last one left a message open.
    std::mutex sending;
    std::vector<std::uint8_t> frames;
    std::vector<std::size_t> frameEnds;
    bool continuing = false;
    MaskKeys keys;
    // A close frame came from the peer (the I/O thread's): whatever its closing handshake and
    // the TLS teardown after it do, the connection ended with that close and its code.
    bool closeReceived = false;

    // No handler owns the socket (each holds it by address): its last owner is a caller's
    // thread, never the I/O thread the destructor waits for. Throws as std::thread does.
    Socket() {
        thread = startThread(ThreadRole::channelSocket, [this] {
            // A handler that throws ends its own operation (run() completes it), never the
            // thread, and with it the process.
            for (;;) {
                try {
                    io.run();
                    return;
                } catch (...) {
                }
            }
        });
    }
    ~Socket() {
        closeNow();
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
    }

    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain); }

    void writeWhole(asio::const_buffer buffer, std::function<void(std::size_t)> progress,
                    std::function<void(beast::error_code)> done) {
        if (tls) {
            tls->next_layer().writeWhole(buffer, std::move(progress), std::move(done));
        } else {
            plain->next_layer().writeWhole(buffer, std::move(progress), std::move(done));
        }
    }

    // Posts `start(done)` to the I/O thread and waits for `done(ec, n)`. On time-out `cancel` runs on
    // the I/O thread (closing the socket unless given) and the operation's end is awaited.
    template <typename Start>
    std::optional<std::pair<beast::error_code, std::size_t>> run(Start start, int timeoutMs,
                                                                std::function<void()> cancel = {}) {
        auto promise = std::make_shared<std::promise<std::pair<beast::error_code, std::size_t>>>();
        auto future = promise->get_future();
        asio::post(io, [start, promise]() mutable {
            auto completed = std::make_shared<std::atomic<bool>>(false);
            auto done = [promise, completed](beast::error_code ec, std::size_t n) {
                if (!completed->exchange(true)) promise->set_value({ec, n});
            };
            // An operation that cannot begin (Asio starts the resolver's own thread in the first
            // resolve, and the system may refuse it) ends at once with no_memory.
            try {
                start(done);
            } catch (...) {
                done(asio::error::no_memory, 0);
            }
        });
        if (timeoutMs > 0 && future.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
            // Cancelling ends the operation; wait for both, so that nothing either references goes
            // away: the operation may end on its own just as the time-out passes, before the cancel
            // has run, and the cancel touches what the caller owns (a resolver on its stack).
            auto cancelled = std::make_shared<std::promise<void>>();
            auto cancelDone = cancelled->get_future();
            asio::post(io, [this, cancel, cancelled] {
                try {
                    if (cancel) {
                        cancel();
                    } else {
                        closeOnIo();
                    }
                } catch (...) {
                    // A failed cancel leaves the operation to end on its own.
                }
                cancelled->set_value();
            });
            cancelDone.wait();
            future.wait();
            return std::nullopt;
        }
        return future.get();
    }

    struct Drain {
        Drain(asio::io_context& io, std::size_t limit) : timer(io), left(limit) {}
        asio::steady_timer timer;
        std::array<std::uint8_t, 16384> scratch{};
        std::size_t left;
        bool over = false;
        std::promise<void> done;
    };

    void readToDrop(const std::shared_ptr<Drain>& drain) {
        lowest().socket().async_read_some(asio::buffer(drain->scratch), [this, drain](beast::error_code ec, std::size_t n) {
            drain->left -= std::min(n, drain->left);
            if (ec || drain->over || drain->left == 0) return endDrain(*drain);
            readToDrop(drain);
        });
    }

    void endDrain(Drain& drain) {
        if (drain.over) return;
        drain.over = true;
        drain.timer.cancel();
        closeOnIo();
        drain.done.set_value();
    }

    void closeOnIo() {
        if (!plain && !tls) return;
        beast::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().socket().close(ignored);
    }

    // The send side shut, then what arrives read and dropped until the peer ends, `limit` bytes
    // or `ms`, whichever comes first; the socket is closed after.
    void drainThenClose(int ms, std::size_t limit) {
        if (!plain && !tls) return;
        auto drain = std::make_shared<Drain>(io, limit);
        auto future = drain->done.get_future();
        asio::post(io, [this, drain, ms] {
            auto& socket = lowest().socket();
            beast::error_code ignored;
            // A receive of the channel in progress ends here: its bytes would be dropped anyway.
            socket.cancel(ignored);
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            drain->timer.expires_after(std::chrono::milliseconds(ms));
            drain->timer.async_wait([this, drain](beast::error_code ec) {
                if (!ec) endDrain(*drain);
            });
            readToDrop(drain);
        });
        future.wait();
    }

    void closeNow() {
        if (!plain && !tls) return;
        std::promise<void> done;
        auto future = done.get_future();
        asio::post(io, [this, &done] {
            closeOnIo();
            done.set_value();
        });
        future.wait();
    }
};

struct Request {
    std::shared_ptr<Connection> connection;
    std::string path;
    bool secure = true;
    std::string resolution;
    // Carries the host token: wiped once the handshake is over.
    std::shared_ptr<std::vector<std::pair<std::string, std::string>>> headers =
        std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    std::shared_ptr<Socket> socket;
    http::response<http::string_body> response;
    bool upgraded = false;
    bool responded = false;
};

template <typename T>
std::shared_ptr<T> as(const ChannelHandle& handle) {
    return std::static_pointer_cast<T>(handle);
}

std::string narrow(std::u16string_view text) { return toUtf8(text); }

std::uint32_t openTransport(Request& request) {
    const Session& session = *request.connection->session;
    std::shared_ptr<Socket> socket;
    try {
        socket = std::make_shared<Socket>();
    } catch (const std::exception&) {
        // No I/O thread (or no memory) for this connection: this attempt fails, as WinHTTP's
        // would, and the caller's next attempt starts afresh.
        return kErrorNotEnoughMemory;
    }
    socket->sendMs = session.timeouts.sendMs;
    std::string name = request.connection->host;
    if (!name.empty() && name.back() == '.') name.pop_back();
    const std::string target = request.resolution.empty() ? request.connection->host : request.resolution;

    tcp::resolver resolver(socket->io);
    tcp::resolver::results_type endpoints;
    auto resolved = socket->run(
        [&](auto done) {
            resolver.async_resolve(target, std::to_string(request.connection->port), tcp::resolver::numeric_service,
                                   [&, done](beast::error_code ec, tcp::resolver::results_type results) {
                                       endpoints = std::move(results);
                                       done(ec, 0);
                                   });
        },
        session.timeouts.resolveMs, [&resolver] { resolver.cancel(); });
    if (!resolved) return kWinHttpTimeout;
    if (resolved->first == asio::error::no_memory) return kErrorNotEnoughMemory;
    if (resolved->first || endpoints.empty()) return kWinHttpNameNotResolved;

    if (request.secure) {
        beast::error_code ec;
        socket->context.set_default_verify_paths(ec);
        if (ec) return kWinHttpSecureFailure;
        socket->context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                                    asio::ssl::context::no_tlsv1_1);
        // The TLS library's record buffer keeps each decrypted message until the next record.
        SSL_CTX_set_options(socket->context.native_handle(), SSL_OP_CLEANSE_PLAINTEXT);
        socket->tls = std::make_unique<TlsSocket>(socket->io, socket->context);
        auto& stream = socket->tls->next_layer().next_layer();
        stream.set_verify_mode(asio::ssl::verify_peer);
        stream.set_verify_callback(asio::ssl::host_name_verification(name));
        beast::error_code addressError;
        asio::ip::make_address(name, addressError);
        if (addressError && !SSL_set_tlsext_host_name(stream.native_handle(), name.c_str())) {
            return kWinHttpSecureFailure;
        }
    } else {
        socket->plain = std::make_unique<PlainSocket>(socket->io);
    }
    auto noteClose = [raw = socket.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) raw->closeReceived = true;
    };
    if (socket->tls) {
        socket->tls->control_callback(noteClose);
    } else {
        socket->plain->control_callback(noteClose);
    }
    // The socket must exist before anything can close it.
    request.socket = socket;

    auto connected = socket->run(
        [&](auto done) {
            socket->lowest().async_connect(endpoints, [done](beast::error_code ec, const tcp::endpoint&) { done(ec, 0); });
        },
        session.timeouts.connectMs);
    if (!connected) return kWinHttpTimeout;
    if (connected->first) return kWinHttpCannotConnect;
    // Asio opens its sockets without close-on-exec: no program this process starts keeps the
    // broker's connection open past this process.
    ::fcntl(socket->lowest().socket().native_handle(), F_SETFD, FD_CLOEXEC);
    // Media goes out as many fragments per message: Nagle would hold a frame's tail until the
    // peer's delayed acknowledgement.
    beast::error_code noDelayError;
    socket->lowest().socket().set_option(tcp::no_delay(true), noDelayError);
    // The kernel's not-sent low-water mark: a write waits until fewer bytes than it are unsent.
    if (const int unsent = session.timeouts.unsentBytesLimit; unsent > 0) {
        ::setsockopt(socket->lowest().socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent,
                     sizeof unsent);
    }

    if (socket->tls) {
        auto shaken = socket->run(
            [&](auto done) {
                socket->tls->next_layer().next_layer().async_handshake(asio::ssl::stream_base::client,
                                                          [done](beast::error_code ec) { done(ec, 0); });
            },
            session.timeouts.sendMs);
        if (!shaken) return kWinHttpTimeout;
        if (shaken->first) return kWinHttpSecureFailure;
    }
    return 0;
}

std::uint32_t handshake(Request& request) {
    auto socket = request.socket;
    if (!socket) return kErrorInvalidHandle;
    const Session& session = *request.connection->session;
    std::string hostHeader = request.connection->host;
    if (hostHeader.find(':') != std::string::npos) hostHeader = "[" + hostHeader + "]";
    hostHeader += ":" + std::to_string(request.connection->port);
    auto decorate = [headers = request.headers](websocket::request_type& req) {
        req.set(http::field::user_agent, "ZorvaneHost/" + std::string(kProductVersion));
        for (const auto& [name, value] : *headers) req.set(name, value);
    };
    auto shaken = socket->run(
        [&](auto done) {
            auto finish = [&, done](beast::error_code ec) {
                socket->lowest().expires_never();
                done(ec, 0);
            };
            socket->lowest().expires_after(std::chrono::milliseconds(session.timeouts.receiveMs));
            if (socket->tls) {
                socket->tls->set_option(websocket::stream_base::decorator(decorate));
                socket->tls->async_handshake(request.response, hostHeader, request.path, finish);
            } else {
                socket->plain->set_option(websocket::stream_base::decorator(decorate));
                socket->plain->async_handshake(request.response, hostHeader, request.path, finish);
            }
        },
        session.timeouts.receiveMs + 1000);
    for (auto& [name, value] : *request.headers) secureZero(value);
    request.headers->clear();
    if (!shaken) return kWinHttpTimeout;
    const beast::error_code ec = shaken->first;
    request.responded = true;
    if (!ec) {
        request.upgraded = true;
        return 0;
    }
    // A refused upgrade still has its status.
    if (request.response.result_int() != 0 && request.response.result_int() != 101) return 0;
    if (ec == beast::error::timeout) return kWinHttpTimeout;
    if (ec.category() == asio::error::get_ssl_category()) return kWinHttpSecureFailure;
    return request.response.result_int() == 0 ? kWinHttpConnectionError : kInvalidServerResponse;
}

// The fragments' frames in one write on the I/O thread; the caller waits once per message. A
// fragment that does not leave within the send time-out of the one before it closes the socket,
// as a single send would.
std::uint32_t sendFrames(const std::shared_ptr<Socket>& socket, const HostChannelAccess::Fragment* fragments,
                         std::size_t count) {
    if (!socket) return kErrorInvalidHandle;
    std::lock_guard sendLock(socket->sending);
    const bool wasContinuing = socket->continuing;
    if (!buildFrames(fragments, count, socket->continuing, socket->keys, socket->frames, socket->frameEnds)) {
        socket->continuing = wasContinuing;
        return kWinHttpConnectionError;
    }
    struct Progress {
        std::mutex mutex;
        std::condition_variable changed;
        std::chrono::steady_clock::time_point lastWritten = std::chrono::steady_clock::now();
        std::size_t fragmentsWritten = 0;
        bool finished = false;
        beast::error_code error;
    };
    auto progress = std::make_shared<Progress>();
    const std::vector<std::size_t>& ends = socket->frameEnds;
    const asio::const_buffer buffer(socket->frames.data(), ends.back());
    // The handlers hold the socket by address: the caller's reference outlives them (the
    // destructor's own close waits behind them on the I/O thread). A copy of the reference
    // could be the last one once the caller has gone, and the destructor would then run on the
    // I/O thread and wait there for a handler only that thread could run.
    Socket* const raw = socket.get();
    asio::post(raw->io, [raw, progress, buffer, &ends] {
        raw->writeWhole(
            buffer,
            [progress, &ends](std::size_t written) {
                std::lock_guard lock(progress->mutex);
                std::size_t& done = progress->fragmentsWritten;
                const std::size_t before = done;
                while (done < ends.size() && written >= ends[done]) ++done;
                if (done != before) progress->lastWritten = std::chrono::steady_clock::now();
            },
            [progress](beast::error_code ec) {
                {
                    std::lock_guard lock(progress->mutex);
                    progress->error = ec;
                    progress->finished = true;
                }
                progress->changed.notify_all();
            });
    });
    std::unique_lock lock(progress->mutex);
    bool timedOut = false;
    if (socket->sendMs <= 0) {
        progress->changed.wait(lock, [&] { return progress->finished; });
    } else {
        const auto limit = std::chrono::milliseconds(socket->sendMs);
        while (!progress->finished) {
            if (!progress->changed.wait_until(lock, progress->lastWritten + limit, [&] { return progress->finished; }) &&
                std::chrono::steady_clock::now() >= progress->lastWritten + limit) {
                timedOut = true;
                break;
            }
        }
    }
    if (timedOut) {
        lock.unlock();
        asio::post(raw->io, [raw] { raw->closeOnIo(); });
        lock.lock();
        // Closing ends the write in progress; wait for it so the buffer stays alive until then.
        progress->changed.wait(lock, [&] { return progress->finished; });
    }
    if (socket->frames.capacity() > kKeptFrameBufferBytes) socket->frames = std::vector<std::uint8_t>();
    if (timedOut) return kWinHttpTimeout;
    return progress->error ? kWinHttpConnectionError : 0;
}

}  // namespace

HostChannelAccess linuxHostChannelAccess() {
    HostChannelAccess a;
    a.openSession = [](std::u16string_view, const ChannelTimeouts& timeouts, std::uint32_t& error) -> ChannelHandle {
        error = 0;
        auto session = std::make_shared<Session>();
        session->timeouts = timeouts;
        return session;
    };
    a.connect = [](const ChannelHandle& session, std::u16string_view host, std::uint16_t port,
                   std::uint32_t& error) -> ChannelHandle {
        error = 0;
        auto connection = std::make_shared<Connection>();
        connection->session = as<Session>(session);
        connection->host = narrow(host);
        connection->port = port;
        return connection;
    };
    a.openRequest = [](const ChannelHandle& connection, std::u16string_view path, bool secure,
                       std::uint32_t& error) -> ChannelHandle {
        error = 0;
        auto request = std::make_shared<Request>();
        request->connection = as<Connection>(connection);
        request->path = narrow(path);
        request->secure = secure;
        return request;
    };
    a.disableRedirects = [](const ChannelHandle&) -> std::uint32_t { return 0; };  // Beast never redirects
    a.requestWebSocket = [](const ChannelHandle&) -> std::uint32_t { return 0; };
    a.setResolution = [](const ChannelHandle& request, std::u16string_view address) {
        as<Request>(request)->resolution = narrow(address);
        return true;
    };
    a.sendRequest = [](const ChannelHandle& handle, std::u16string_view headers) -> std::uint32_t {
        auto request = as<Request>(handle);
        std::string text = narrow(headers);
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find("\r\n", start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                request->headers->emplace_back(trimSpacesAndTabs(line.substr(0, colon)), trimSpacesAndTabs(value));
                secureZero(value);
            }
            secureZero(line);
            start = end + 2;
        }
        secureZero(text);
        return openTransport(*request);
    };
    a.receiveResponse = [](const ChannelHandle& handle) { return handshake(*as<Request>(handle)); };
    a.queryStatus = [](const ChannelHandle& handle, std::uint32_t& status) -> std::uint32_t {
        auto request = as<Request>(handle);
        if (!request->responded) return kErrorInvalidHandle;
        status = request->upgraded ? 101 : request->response.result_int();
        return 0;
    };
    a.completeUpgrade = [](const ChannelHandle& handle, std::uint32_t& error) -> ChannelHandle {
        auto request = as<Request>(handle);
        if (!request->upgraded) {
            error = kInvalidServerResponse;
            return nullptr;
        }
        error = 0;
        return request->socket;
    };
    a.send = [](const ChannelHandle& handle, std::uint32_t bufferType, const std::uint8_t* data,
                std::uint32_t length) -> std::uint32_t {
        const HostChannelAccess::Fragment fragment{bufferType, data, length};
        return sendFrames(as<Socket>(handle), &fragment, 1);
    };
    a.sendFragments = [](const ChannelHandle& handle, const HostChannelAccess::Fragment* fragments,
                         std::size_t count) -> std::uint32_t {
        if (count == 0) return handle ? 0 : kErrorInvalidHandle;
        return sendFrames(as<Socket>(handle), fragments, count);
    };
    a.receive = [](const ChannelHandle& handle, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& read,
                   std::uint32_t& bufferType) -> std::uint32_t {
        auto socket = as<Socket>(handle);
        if (!socket) return kErrorInvalidHandle;
        bool gotText = false;
        bool done = false;
        bool closed = false;
        auto result = socket->run(
            [&](auto finish) {
                auto target = asio::buffer(buffer, size);
                auto complete = [&, finish](beast::error_code ec, std::size_t n) {
                    closed = socket->closeReceived;
                    if (socket->tls) {
                        gotText = socket->tls->got_text();
                        done = socket->tls->is_message_done();
                    } else {
                        gotText = socket->plain->got_text();
                        done = socket->plain->is_message_done();
                    }
                    finish(ec, n);
                };
                if (socket->tls) {
                    socket->tls->async_read_some(target, complete);
                } else {
                    socket->plain->async_read_some(target, complete);
                }
            },
            0);
        const beast::error_code ec = result->first;
        // A peer that ends TCP right after its close frame (a TLS peer without its closing
        // alert) fails the teardown that follows the close: still a close.
        if (ec == websocket::error::closed || (ec && closed)) {
            read = 0;
            bufferType = kWebSocketClose;
            return 0;
        }
        if (ec) return kWinHttpConnectionError;
        read = static_cast<std::uint32_t>(result->second);
        if (gotText) {
            bufferType = done ? kWebSocketUtf8Message : kWebSocketUtf8Fragment;
        } else {
            bufferType = done ? kWebSocketBinaryMessage : kWebSocketBinaryFragment;
        }
        return 0;
    };
    a.queryCloseStatus = [](const ChannelHandle& handle, std::uint16_t& code) -> std::uint32_t {
        auto socket = as<Socket>(handle);
        if (!socket) return kErrorInvalidHandle;
        code = socket->tls ? socket->tls->reason().code : socket->plain->reason().code;
        return 0;
    };
    a.queryCloseReason = [](const ChannelHandle& handle, std::uint16_t& code, std::string& text) -> std::uint32_t {
        auto socket = as<Socket>(handle);
        if (!socket) return kErrorInvalidHandle;
        const auto& reason = socket->tls ? socket->tls->reason() : socket->plain->reason();
        code = reason.code;
        text.assign(reason.reason.data(), std::min<std::size_t>(reason.reason.size(), 123));
        return 0;
    };
    a.closeHandle = [](const ChannelHandle& handle) {
        if (auto socket = as<Socket>(handle)) socket->closeNow();
    };
    a.drainAndClose = [](const ChannelHandle& handle) {
        if (auto socket = as<Socket>(handle)) socket->drainThenClose(kChannelDrainMs, kChannelDrainBytes);
    };
    return a;
}

HostChannelAccess platformHostChannelAccess() { return linuxHostChannelAccess(); }

}  // namespace host
