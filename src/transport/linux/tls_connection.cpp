/*
 * Drives Boost.Asio's asynchronous operations as blocking calls, each with its own limit, on an
 * io_context that runs only inside those calls. open() resolves, connects and, when secure,
 * handshakes; the first step that fails decides the number it returns. run() is the step shared by
 * connect and handshake, and callers use it for reads and writes on the open connection. The TLS
 * stream is created only inside open() and lies over the same socket, so tls() must not be used
 * before a secure open() has succeeded.
 */
#include "transport/linux/tls_connection.h"

#include <fcntl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/http/error.hpp>
#include <openssl/ssl.h>

#include "transport/broker_http.h"

namespace host::linuxnet {

namespace asio = boost::asio;

BrokerConnection::BrokerConnection(std::string host, std::uint16_t port, bool secure,
                                   ConnectionTimeouts timeouts)
    : host_(std::move(host)), port_(port), secure_(secure), timeouts_(timeouts), socket_(io_) {}

// Both calls take an error code that is dropped, so closing a socket that never connected, or is
// closed already, does not throw.
void BrokerConnection::close() {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

std::uint32_t BrokerConnection::run(int timeoutMs, const std::function<void(Handler)>& start,
                                    boost::system::error_code& error, std::size_t& transferred) {
    bool done = false;
    error = {};
    transferred = 0;
    // A context that has run out of work stays stopped, and run_for would then return at once
    // without calling the handler.
    io_.restart();
    // The handler writes to `done` and to the caller's variables by reference, so run() must not
    // return while it can still be called.
    start([&](boost::system::error_code ec, std::size_t n) {
        done = true;
        error = ec;
        transferred = n;
    });
    // Returns as soon as no work is left, so a quick operation does not wait out the limit.
    io_.run_for(std::chrono::milliseconds(timeoutMs));
    if (done) return 0;
    // Closing cancels the operation; run again so its handler completes before we return.
    close();
    io_.restart();
    io_.run();
    // `error` now holds what the late handler stored, so callers must look at the return value
    // first.
    return kHttpErrorTimeout;
}

std::uint32_t BrokerConnection::transferError(const boost::system::error_code& error) {
    if (!error) return 0;
    // TCP ending without a close notify (stream_truncated) counts as a TLS failure, not as an
    // ordinary end of the connection.
    if (error.category() == asio::error::get_ssl_category() ||
        error == asio::ssl::error::stream_truncated) {
        return kHttpErrorSecureFailure;
    }
    // bad_version only serves to reach Beast's HTTP category: every error of that category
    // matches, also a connection that ends before a response starts.
    if (error.category() == boost::beast::http::make_error_code(boost::beast::http::error::bad_version).category()) {
        return kHttpErrorInvalidServerResponse;
    }
    return kHttpErrorConnectionError;
}

std::uint32_t BrokerConnection::open() {
    // A trailing dot names the same host; certificates and SNI carry the name without it.
    std::string name = host_;
    // "broker.example." becomes "broker.example" for the TLS checks, while the resolver below
    // still gets host_ as it was given.
    if (!name.empty() && name.back() == '.') name.pop_back();

    boost::asio::ip::tcp::resolver resolver(io_);
    boost::asio::ip::tcp::resolver::results_type endpoints;
    {
        bool done = false;
        boost::system::error_code ec;
        io_.restart();
        try {
            resolver.async_resolve(host_, std::to_string(port_), boost::asio::ip::tcp::resolver::numeric_service,
                                   [&](boost::system::error_code e, boost::asio::ip::tcp::resolver::results_type r) {
                                       done = true;
                                       ec = e;
                                       endpoints = std::move(r);
                                   });
        } catch (const std::exception&) {
            // Asio starts the resolver's own thread in the first resolve; without it this request
            // fails, as WinHTTP's does without memory.
            return kHttpErrorNotEnoughMemory;
        }
        io_.run_for(std::chrono::milliseconds(timeouts_.resolveMs));
        if (!done) {
            // The handler refers to locals of this function, so the cancelled resolve is run to
            // its completion before they go away.
            resolver.cancel();
            io_.restart();
            io_.run();
            return kHttpErrorTimeout;
        }
        if (ec || endpoints.empty()) return kHttpErrorNameNotResolved;
    }

    boost::system::error_code ec;
    std::size_t ignored = 0;
    // Two results: the return value tells only of a time-out, and `ec` how the connect itself
    // ended.
    std::uint32_t timedOut = run(
        timeouts_.connectMs,
        [&](Handler handler) {
            asio::async_connect(socket_, endpoints,
                                [handler](boost::system::error_code e, const boost::asio::ip::tcp::endpoint&) { handler(e, 0); });
        },
        ec, ignored);
    if (timedOut) return timedOut;
    if (ec) return kHttpErrorCannotConnect;
    // Asio opens its sockets without close-on-exec.
    ::fcntl(socket_.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!secure_) return 0;

    context_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    context_->set_default_verify_paths(ec);
    if (ec) return kHttpErrorSecureFailure;
    context_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1);
    // The TLS library's record buffer would keep each decrypted reply (a host token) until
    // the next record and give it back unzeroed.
    SSL_CTX_set_options(context_->native_handle(), SSL_OP_CLEANSE_PLAINTEXT);
    // The stream refers to socket_ and does not own it, so close() ends the TLS connection too.
    tls_ = std::make_unique<asio::ssl::stream<boost::asio::ip::tcp::socket&>>(socket_, *context_);
    tls_->set_verify_mode(asio::ssl::verify_peer);
    tls_->set_verify_callback(asio::ssl::host_name_verification(name));
    boost::system::error_code addressError;
    asio::ip::make_address(name, addressError);
    if (addressError && !SSL_set_tlsext_host_name(tls_->native_handle(), name.c_str())) {
        return kHttpErrorSecureFailure;
    }
    timedOut = run(
        timeouts_.sendMs,
        [&](Handler handler) {
            tls_->async_handshake(asio::ssl::stream_base::client,
                                  [handler](boost::system::error_code e) { handler(e, 0); });
        },
        ec, ignored);
    if (timedOut) return timedOut;
    // Whatever ends the handshake is reported as a secure failure, also a connection dropped in
    // the middle of it.
    return ec ? kHttpErrorSecureFailure : 0;
}

}  // namespace host::linuxnet
