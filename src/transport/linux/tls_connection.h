// A client connection to the broker over TCP, with TLS when asked, for the Linux build: name
// resolution, connect and handshake under time-outs, certificate and host-name verification
// against the system trust store (OpenSSL's default paths, so SSL_CERT_FILE applies), and
// failures reported as the WinHTTP error numbers the broker code branches on. Shared by the
// HTTP client and the WebSocket client; each blocking step runs one asynchronous operation under
// its own time-out.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace host::linuxnet {

struct ConnectionTimeouts {
    int resolveMs = 8000;
    int connectMs = 8000;
    int sendMs = 8000;
    int receiveMs = 15000;
};

class BrokerConnection {
public:
    BrokerConnection(std::string host, std::uint16_t port, bool secure, ConnectionTimeouts timeouts);
    BrokerConnection(const BrokerConnection&) = delete;
    BrokerConnection& operator=(const BrokerConnection&) = delete;

    // Resolves, connects (every address in turn) and, for TLS, handshakes. 0 or a WinHTTP error.
    std::uint32_t open();

    // Runs one asynchronous operation started by `start` (which receives the completion handler)
    // for at most `timeoutMs`; on time-out the socket is closed and kHttpErrorTimeout returned.
    // Otherwise the operation's error code is stored in `error` and 0 returned.
    using Handler = std::function<void(boost::system::error_code, std::size_t)>;
    std::uint32_t run(int timeoutMs, const std::function<void(Handler)>& start,
                      boost::system::error_code& error, std::size_t& transferred);

    bool secure() const { return secure_; }
    const ConnectionTimeouts& timeouts() const { return timeouts_; }
    boost::asio::ip::tcp::socket& socket() { return socket_; }
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>& tls() { return *tls_; }
    void close();

    // Maps an error of reading or writing an open connection.
    static std::uint32_t transferError(const boost::system::error_code& error);

private:
    std::string host_;
    std::uint16_t port_;
    bool secure_;
    ConnectionTimeouts timeouts_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<boost::asio::ssl::context> context_;
    std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
};

}  // namespace host::linuxnet
