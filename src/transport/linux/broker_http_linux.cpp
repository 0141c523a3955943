// The broker HTTP client of the Linux build: Boost.Beast over the shared broker connection.
// Redirects are never followed (Beast does not follow them at all); proxies are not used.
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "transport/broker_http.h"
#include "transport/linux/tls_connection.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/text/text.h"

namespace host {
namespace {

namespace http = boost::beast::http;
using linuxnet::BrokerConnection;
using linuxnet::ConnectionTimeouts;

struct ClientSession {
    HttpSessionOptions options;
};

struct ClientConnection {
    std::shared_ptr<ClientSession> session;
    std::string host;
    std::uint16_t port = 0;
};

// A reply may hold a host token: every byte of it this side holds passes through the two fixed
// buffers below, which never move (a growing buffer would give back a block with the earlier
// bytes) and are zeroed with the request. The TLS library cleanses its own record buffers.
struct ClientRequest {
    std::shared_ptr<ClientConnection> connection;
    std::string verb;
    std::string path;
    bool secure = false;
    std::unique_ptr<BrokerConnection> stream;
    // What the parser has not taken yet: a whole header (bounded below it) and what follows.
    boost::beast::flat_static_buffer<32768> buffer;
    std::optional<http::response_parser<http::buffer_body>> parser;
    // Body bytes read ahead by queryDataAvailable: [aheadAt, aheadEnd), each zeroed once read.
    std::array<char, 8192> ahead{};
    std::size_t aheadAt = 0;
    std::size_t aheadEnd = 0;
    bool headerRead = false;

    ClientRequest() = default;
    ClientRequest(const ClientRequest&) = delete;
    ClientRequest& operator=(const ClientRequest&) = delete;
    ~ClientRequest() {
        parser.reset();
        buffer.clear();
        const auto whole = buffer.prepare(buffer.capacity());
        secureZero(whole.data(), whole.size());
        secureZero(ahead.data(), ahead.size());
    }
};

template <typename T>
T* handleAs(const HttpHandle& handle) {
    return static_cast<T*>(handle.get());
}

// Runs one Beast operation on the plain or TLS stream of the request.
template <typename Start>
std::uint32_t onStream(ClientRequest& request, int timeoutMs, Start start, boost::system::error_code& ec,
                       std::size_t& transferred) {
    BrokerConnection& stream = *request.stream;
    return stream.run(
        timeoutMs,
        [&](BrokerConnection::Handler handler) {
            if (stream.secure()) {
                start(stream.tls(), handler);
            } else {
                start(stream.socket(), handler);
            }
        },
        ec, transferred);
}

std::string hostField(const ClientConnection& connection, bool secure) {
    std::string host = connection.host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    std::uint16_t defaultPort = secure ? 443 : 80;
    if (connection.port != defaultPort) host += ":" + std::to_string(connection.port);
    return host;
}

// Reads body bytes into `out` (at most `size`); 0 with `read` 0 at the end of the body.
std::uint32_t readBody(ClientRequest& request, char* out, std::uint32_t size, std::uint32_t& read) {
    read = 0;
    if (!request.parser || request.parser->is_done() || size == 0) return 0;
    auto& body = request.parser->get().body();
    body.data = out;
    body.size = size;
    boost::system::error_code ec;
    std::size_t transferred = 0;
    const int timeout = request.connection->session->options.receiveTimeoutMs;
    if (std::uint32_t timedOut = onStream(
            request, timeout,
            [&](auto& stream, BrokerConnection::Handler handler) {
                http::async_read(stream, request.buffer, *request.parser, handler);
            },
            ec, transferred)) {
        return timedOut;
    }
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return BrokerConnection::transferError(ec);
    read = static_cast<std::uint32_t>(size - body.size);
    return 0;
}

}  // namespace

BrokerHttpAccess linuxBrokerHttpAccess() {
    BrokerHttpAccess access;
    access.openSession = [](const HttpSessionOptions& options, std::uint32_t& error) -> HttpHandle {
        error = 0;
        auto session = std::make_shared<ClientSession>();
        session->options = options;
        return session;
    };
    access.connect = [](const HttpHandle& session, std::u16string_view server, std::uint16_t port,
                        std::uint32_t& error) -> HttpHandle {
        error = 0;
        auto connection = std::make_shared<ClientConnection>();
        connection->session = std::static_pointer_cast<ClientSession>(session);
        try {
            connection->host = toUtf8(server);
        } catch (const std::exception&) {
            error = kHttpErrorNameNotResolved;
            return nullptr;
        }
        connection->port = port;
        return connection;
    };
    access.openRequest = [](const HttpHandle& connection, std::u16string_view verb, std::u16string_view path,
                            bool secure, std::uint32_t& error) -> HttpHandle {
        error = 0;
        auto request = std::make_shared<ClientRequest>();
        request->connection = std::static_pointer_cast<ClientConnection>(connection);
        request->verb.assign(verb.begin(), verb.end());
        try {
            request->path = toUtf8(path);
        } catch (const std::exception&) {
            error = 87;  // ERROR_INVALID_PARAMETER
            return nullptr;
        }
        request->secure = secure;
        return request;
    };
    access.disableRedirects = [](const HttpHandle&) -> std::uint32_t { return 0; };
    access.send = [](const HttpHandle& handle, std::u16string_view headers, std::string_view body) -> std::uint32_t {
        ClientRequest& request = *handleAs<ClientRequest>(handle);
        const ClientConnection& connection = *request.connection;
        const HttpSessionOptions& options = connection.session->options;
        ConnectionTimeouts timeouts{options.resolveTimeoutMs, options.connectTimeoutMs, options.sendTimeoutMs,
                                    options.receiveTimeoutMs};
        request.stream = std::make_unique<BrokerConnection>(connection.host, connection.port, request.secure, timeouts);
        if (std::uint32_t error = request.stream->open()) return error;

        http::request<http::string_body> message;
        message.method_string(request.verb);
        message.target(request.path);
        message.version(11);
        message.set(http::field::host, hostField(connection, request.secure));
        message.set(http::field::user_agent, toUtf8(options.userAgent));
        std::string headerText;
        try {
            headerText = toUtf8(headers);
        } catch (const std::exception&) {
            return 87;
        }
        std::size_t start = 0;
        while (start < headerText.size()) {
            std::size_t end = headerText.find("\r\n", start);
            if (end == std::string::npos) end = headerText.size();
            std::string_view line(headerText.data() + start, end - start);
            std::size_t colon = line.find(':');
            if (colon != std::string_view::npos && colon > 0) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                message.set(line.substr(0, colon), value);
            }
            start = end + 2;
        }
        message.body().assign(body.data(), body.size());
        message.prepare_payload();
        boost::system::error_code ec;
        std::size_t transferred = 0;
        std::uint32_t timedOut = onStream(
            request, options.sendTimeoutMs,
            [&](auto& stream, BrokerConnection::Handler handler) { http::async_write(stream, message, handler); },
            ec, transferred);
        std::fill(message.body().begin(), message.body().end(), '\0');
        if (timedOut) return timedOut;
        return BrokerConnection::transferError(ec);
    };
    access.receiveResponse = [](const HttpHandle& handle) -> std::uint32_t {
        ClientRequest& request = *handleAs<ClientRequest>(handle);
        if (!request.stream) return kHttpErrorConnectionError;
        request.parser.emplace();
        request.parser->body_limit(boost::none);  // the caller bounds what it keeps
        request.parser->header_limit(16384);
        boost::system::error_code ec;
        std::size_t transferred = 0;
        const int timeout = request.connection->session->options.receiveTimeoutMs;
        if (std::uint32_t timedOut = onStream(
                request, timeout,
                [&](auto& stream, BrokerConnection::Handler handler) {
                    http::async_read_header(stream, request.buffer, *request.parser, handler);
                },
                ec, transferred)) {
            return timedOut;
        }
        if (ec) return BrokerConnection::transferError(ec);
        request.headerRead = true;
        return 0;
    };
    access.queryStatus = [](const HttpHandle& handle, std::uint32_t& status) -> std::uint32_t {
        ClientRequest& request = *handleAs<ClientRequest>(handle);
        if (!request.headerRead) return 12019;  // ERROR_WINHTTP_INCORRECT_HANDLE_STATE
        status = request.parser->get().result_int();
        return 0;
    };
    access.queryContentLength = [](const HttpHandle& handle, std::int64_t& length) -> std::uint32_t {
        ClientRequest& request = *handleAs<ClientRequest>(handle);
        length = -1;
        if (!request.headerRead) return 12019;
        const auto declared = request.parser->content_length();
        if (declared && *declared <= 0xFFFFFFFFu) length = static_cast<std::int64_t>(*declared);
        return 0;
    };
    access.queryDataAvailable = [](const HttpHandle& handle, std::uint32_t& available) -> std::uint32_t {
        ClientRequest& request = *handleAs<ClientRequest>(handle);
        available = 0;
        if (!request.headerRead) return 12019;
        if (request.aheadAt == request.aheadEnd) {
            request.aheadAt = request.aheadEnd = 0;
            std::uint32_t read = 0;
            if (std::uint32_t error = readBody(request, request.ahead.data(),
                                               static_cast<std::uint32_t>(request.ahead.size()), read)) {
                return error;
            }
            request.aheadEnd = read;
        }
        available = static_cast<std::uint32_t>(request.aheadEnd - request.aheadAt);
        return 0;
    };
    access.readData = [](const HttpHandle& handle, char* buffer, std::uint32_t size, std::uint32_t& read) -> std::uint32_t {
        ClientRequest& request = *handleAs<ClientRequest>(handle);
        read = 0;
        if (!request.headerRead) return 12019;
        if (request.aheadAt < request.aheadEnd) {
            const std::size_t n = std::min<std::size_t>(size, request.aheadEnd - request.aheadAt);
            char* const from = request.ahead.data() + request.aheadAt;
            std::memcpy(buffer, from, n);
            secureZero(from, n);
            request.aheadAt += n;
            read = static_cast<std::uint32_t>(n);
            return 0;
        }
        return readBody(request, buffer, size, read);
    };
    return access;
}

BrokerHttpAccess platformBrokerHttpAccess() { return linuxBrokerHttpAccess(); }

}  // namespace host
