// The HTTP/1.x pieces the host's loopback servers share: reading one request head with fixed
// limits from a buffered connection, and sending a complete response or any buffer. The heads
// are small and untrusted (any local process may connect), so every read is bounded and a
// malformed head becomes the status to answer with, never an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/loopback/loopback_socket.h"

namespace host {

inline constexpr std::size_t kHttpRequestLineMaxBytes = 8192;
inline constexpr std::size_t kHttpHeaderBytesMax = 16384;
inline constexpr std::size_t kHttpHeaderNamesMax = 100;
inline constexpr std::size_t kHttpFillBytes = 65536;
inline constexpr std::size_t kHttpSendPieceBytes = 1048576;

struct HttpRequestHead {
    std::string method;   // as sent
    std::string target;   // as sent
    std::string version;  // "HTTP/1.1" or "HTTP/1.0"
    std::map<std::string, std::string, std::less<>> headers;  // lower-case name -> trimmed value
    bool chunked = false;
    std::optional<std::uint64_t> contentLength;
    bool keepAlive = true;
};

// A connected socket with its receive buffer; bytes after a head stay for the body.
class HttpConnection {
public:
    HttpConnection(const LoopbackSocketAccess& access, SocketValue socket) : access_(access), socket_(socket) {}

    // The next line without its CR LF; nothing when it would exceed `limit` bytes or the peer
    // closed (or a receive failed) first.
    std::optional<std::string> readLine(std::size_t limit);
    // Receives up to 65536 more bytes; false when the peer closed or the receive failed.
    bool fill();
    // Until cleared, fills end at `deadlineMs` on `clock` in all: each receive waits under the
    // time left (the socket's receive time-out is set to it), and none starts once it has passed.
    // The clock must outlive the setting.
    void setDeadline(const std::function<std::uint64_t()>* clock, std::uint64_t deadlineMs) {
        clock_ = clock;
        deadlineMs_ = deadlineMs;
    }
    void clearDeadline() { clock_ = nullptr; }

    // Unread bytes.
    std::string_view buffered() const { return std::string_view(buffer_).substr(position_); }
    void consume(std::size_t count) { position_ += count; }
    SocketValue socket() const { return socket_; }

private:
    const LoopbackSocketAccess& access_;
    SocketValue socket_;
    std::string buffer_;
    std::size_t position_ = 0;
    const std::function<std::uint64_t()>* clock_ = nullptr;
    std::uint64_t deadlineMs_ = 0;
};

// 1: a complete head was read into `head` (a fresh one per request); 0: no request (the peer
// closed, or the request line did not end within 8192 bytes); otherwise 400, 431 or 501, the
// status to answer with before closing.
int readHttpRequestHead(HttpConnection& connection, HttpRequestHead& head);

// "HTTP/1.1 <status> <reason>", "Server: Zorvane-Host", the headers in order, "Connection: close"
// when keepAlive is false, and the empty line, each ended by CR LF.
std::string httpResponseHead(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                             bool keepAlive);

// Adds Content-Length (the body's length, also for a head-only answer) and sends head and body
// (only the head when headOnly) as one buffer. True when all was sent and keepAlive is set.
bool sendHttpResponse(const LoopbackSocketAccess& access, SocketValue socket, int status, bool keepAlive,
                      std::vector<std::pair<std::string, std::string>> headers, std::string_view body,
                      bool headOnly);

// Sends in pieces of at most 1 MiB until all is sent; false when a send accepts nothing. An
// empty buffer is sent without a call.
bool sendAll(const LoopbackSocketAccess& access, SocketValue socket, const void* data, std::size_t size);

}  // namespace host
