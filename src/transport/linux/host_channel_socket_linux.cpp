// The host channel's WebSocket client for the Linux build: Boost.Beast over OpenSSL. Each
// connection runs its own I/O thread; the table's calls post one operation there and wait, so
// one receive (channel thread) and one send (sender thread) can be under way at the same time,
// as WinHTTP allows. Certificates are verified against the system trust store (SSL_CERT_FILE
// applies) with the host name checked; errors are reported as WinHTTP numbers.
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "transport/host_channel_socket.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/text/text.h"
#include "foundation/platform/product_version.h"

namespace host {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::uint32_t kInvalidServerResponse = 12152;
// A whole fragment masks into the write buffer, so each fragment leaves in one write with its
// header, and a large whole message (print, drive) in few writes rather than pieces of Beast's
// default 4 KiB.
constexpr std::size_t kWriteBufferBytes = 64 * 1024;

struct Session {
    ChannelTimeouts timeouts;
};

struct Connection {
    std::shared_ptr<Session> session;
    std::string host;
    std::uint16_t port = 0;
};

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Socket {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    asio::ssl::context context{asio::ssl::context::tls_client};
    std::unique_ptr<PlainSocket> plain;
    std::unique_ptr<TlsSocket> tls;
    int sendMs = 8000;

    Socket() { thread = std::thread([this] { io.run(); }); }
    ~Socket() {
        closeNow();
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
    }

    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain); }

    // Posts `start(done)` to the I/O thread and waits for `done(ec, n)`. On time-out `cancel` runs on
    // the I/O thread (closing the socket unless given) and the operation's end is awaited.
    template <typename Start>
    std::optional<std::pair<beast::error_code, std::size_t>> run(Start start, int timeoutMs,
                                                                std::function<void()> cancel = {}) {
        auto promise = std::make_shared<std::promise<std::pair<beast::error_code, std::size_t>>>();
        auto future = promise->get_future();
        asio::post(io, [start, promise]() mutable {
            start([promise](beast::error_code ec, std::size_t n) { promise->set_value({ec, n}); });
        });
        if (timeoutMs > 0 && future.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
            // Cancelling ends the operation; wait for it so nothing it references goes away.
            asio::post(io, [this, cancel] {
                if (cancel) {
                    cancel();
                } else {
                    closeOnIo();
                }
            });
            future.wait();
            return std::nullopt;
        }
        return future.get();
    }

    void closeOnIo() {
        if (!plain && !tls) return;
        beast::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().socket().close(ignored);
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
    auto socket = std::make_shared<Socket>();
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
    if (resolved->first || endpoints.empty()) return kWinHttpNameNotResolved;

    if (request.secure) {
        beast::error_code ec;
        socket->context.set_default_verify_paths(ec);
        if (ec) return kWinHttpSecureFailure;
        socket->context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                                    asio::ssl::context::no_tlsv1_1);
        socket->tls = std::make_unique<TlsSocket>(socket->io, socket->context);
        socket->tls->write_buffer_bytes(kWriteBufferBytes);
        // Each send is one frame, as WinHTTP sends it: Beast would cut it at the buffer's size.
        socket->tls->auto_fragment(false);
        auto& stream = socket->tls->next_layer();
        stream.set_verify_mode(asio::ssl::verify_peer);
        stream.set_verify_callback(asio::ssl::host_name_verification(name));
        beast::error_code addressError;
        asio::ip::make_address(name, addressError);
        if (addressError && !SSL_set_tlsext_host_name(stream.native_handle(), name.c_str())) {
            return kWinHttpSecureFailure;
        }
    } else {
        socket->plain = std::make_unique<PlainSocket>(socket->io);
        socket->plain->write_buffer_bytes(kWriteBufferBytes);
        // Each send is one frame, as WinHTTP sends it: Beast would cut it at the buffer's size.
        socket->plain->auto_fragment(false);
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
    // Media goes out as many fragments per message: Nagle would hold a frame's tail until the
    // peer's delayed acknowledgement.
    beast::error_code noDelayError;
    socket->lowest().socket().set_option(tcp::no_delay(true), noDelayError);

    if (socket->tls) {
        auto shaken = socket->run(
            [&](auto done) {
                socket->tls->next_layer().async_handshake(asio::ssl::stream_base::client,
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
        auto socket = as<Socket>(handle);
        if (!socket) return kErrorInvalidHandle;
        const bool text = bufferType == kWebSocketUtf8Message || bufferType == kWebSocketUtf8Fragment;
        const bool fin = bufferType == kWebSocketUtf8Message || bufferType == kWebSocketBinaryMessage;
        auto result = socket->run(
            [&](auto done) {
                auto buffer = asio::buffer(data, length);
                if (socket->tls) {
                    socket->tls->text(text);
                    socket->tls->async_write_some(fin, buffer, done);
                } else {
                    socket->plain->text(text);
                    socket->plain->async_write_some(fin, buffer, done);
                }
            },
            socket->sendMs);
        if (!result) return kWinHttpTimeout;
        return result->first ? kWinHttpConnectionError : 0;
    };
    a.sendFragments = [](const ChannelHandle& handle, const HostChannelAccess::Fragment* fragments,
                         std::size_t count) -> std::uint32_t {
        auto socket = as<Socket>(handle);
        if (!socket) return kErrorInvalidHandle;
        if (count == 0) return 0;
        // All fragments are written on the I/O thread one after another, so the caller waits once
        // per message rather than once per fragment; a fragment that does not complete within
        // the send time-out closes the socket, as a single send would.
        struct Progress {
            std::mutex mutex;
            std::condition_variable changed;
            std::chrono::steady_clock::time_point lastWritten = std::chrono::steady_clock::now();
            bool finished = false;
            beast::error_code error;
        };
        auto progress = std::make_shared<Progress>();
        auto next = std::make_shared<std::function<void(std::size_t)>>();
        *next = [socket, fragments, count, progress, next](std::size_t index) {
            const HostChannelAccess::Fragment& f = fragments[index];
            const bool fin = f.bufferType == kWebSocketUtf8Message || f.bufferType == kWebSocketBinaryMessage;
            auto complete = [socket, count, progress, next, index](beast::error_code ec, std::size_t) {
                const bool last = ec || index + 1 == count;
                {
                    std::lock_guard lock(progress->mutex);
                    progress->lastWritten = std::chrono::steady_clock::now();
                    if (last) {
                        progress->error = ec;
                        progress->finished = true;
                    }
                }
                if (last) {
                    // Only the end wakes the caller: a wake per fragment costs more than the fragment.
                    progress->changed.notify_all();
                    *next = nullptr;  // ends the cycle through the closure
                } else {
                    (*next)(index + 1);
                }
            };
            auto buffer = asio::buffer(f.data, f.length);
            if (socket->tls) {
                if (index == 0) socket->tls->text(f.bufferType == kWebSocketUtf8Message || f.bufferType == kWebSocketUtf8Fragment);
                socket->tls->async_write_some(fin, buffer, complete);
            } else {
                if (index == 0) socket->plain->text(f.bufferType == kWebSocketUtf8Message || f.bufferType == kWebSocketUtf8Fragment);
                socket->plain->async_write_some(fin, buffer, complete);
            }
        };
        asio::post(socket->io, [next] { (*next)(0); });
        std::unique_lock lock(progress->mutex);
        bool timedOut = false;
        if (socket->sendMs <= 0) {
            progress->changed.wait(lock, [&] { return progress->finished; });
        } else {
            // Each fragment has the send time-out from the end of the one before it.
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
            asio::post(socket->io, [socket] { socket->closeOnIo(); });
            lock.lock();
            // Closing ends the write in progress; wait for it so the fragments stay alive until then.
            progress->changed.wait(lock, [&] { return progress->finished; });
            return kWinHttpTimeout;
        }
        return progress->error ? kWinHttpConnectionError : 0;
    };
    a.receive = [](const ChannelHandle& handle, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& read,
                   std::uint32_t& bufferType) -> std::uint32_t {
        auto socket = as<Socket>(handle);
        if (!socket) return kErrorInvalidHandle;
        bool gotText = false;
        bool done = false;
        auto result = socket->run(
            [&](auto finish) {
                auto target = asio::buffer(buffer, size);
                auto complete = [&, finish](beast::error_code ec, std::size_t n) {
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
        if (ec == websocket::error::closed) {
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
    return a;
}

HostChannelAccess platformHostChannelAccess() { return linuxHostChannelAccess(); }

}  // namespace host
