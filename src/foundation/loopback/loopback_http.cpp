#include "foundation/loopback/loopback_http.h"

#include "foundation/text/text.h"

namespace host {

std::optional<std::string> HttpConnection::readLine(std::size_t limit) {
    for (;;) {
        const std::string_view rest = buffered();
        const std::size_t end = rest.find("\r\n");
        if (end != std::string_view::npos) {
            if (end > limit) return std::nullopt;
            std::string line(rest.substr(0, end));
            position_ += end + 2;
            return line;
        }
        if (rest.size() > limit + 1) return std::nullopt;  // no CR LF can come within the limit
        if (!fill()) return std::nullopt;
    }
}

bool HttpConnection::fill() {
    if (position_ > 0 && position_ == buffer_.size()) {
        buffer_.clear();
        position_ = 0;
    } else if (position_ > kHttpFillBytes) {
        // A long body read piece by piece would otherwise keep every consumed byte.
        buffer_.erase(0, position_);
        position_ = 0;
    }
    if (clock_ != nullptr) {
        const std::uint64_t now = (*clock_)();
        if (now >= deadlineMs_) return false;
        // A time-out of 0 would wait for ever; what is left is at least 1 ms here.
        const std::uint64_t left = deadlineMs_ - now;
        const auto wait = static_cast<std::uint32_t>(left < 0xFFFFFFFFu ? left : 0xFFFFFFFFu);
        if (!access_.setReceiveTimeout || !access_.setReceiveTimeout(socket_, wait)) return false;
    }
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kHttpFillBytes);
    const std::int64_t n = access_.receive ? access_.receive(socket_, buffer_.data() + old, kHttpFillBytes) : -1;
    buffer_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    return n > 0;
}

int readHttpRequestHead(HttpConnection& connection, HttpRequestHead& head) {
    std::string line;
    for (;;) {
        std::optional<std::string> next = connection.readLine(kHttpRequestLineMaxBytes);
        if (!next) return 0;
        if (!next->empty()) {
            line = std::move(*next);
            break;
        }
    }
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos) return 400;
    head.method = line.substr(0, first);
    head.target = line.substr(first + 1, second - first - 1);
    head.version = line.substr(second + 1);
    if (head.version != "HTTP/1.1" && head.version != "HTTP/1.0") return 400;

    std::size_t total = line.size();
    for (;;) {
        std::optional<std::string> header = connection.readLine(kHttpHeaderBytesMax);
        if (!header) return 431;
        if (header->empty()) break;
        total += header->size();
        if (total > kHttpHeaderBytesMax || head.headers.size() >= kHttpHeaderNamesMax) return 431;
        const std::size_t colon = header->find(':');
        if (colon == std::string::npos || colon == 0) return 400;
        const std::string name = asciiLowercase(std::string_view(*header).substr(0, colon));
        if (name.find_first_of(" \t") != std::string::npos) return 400;
        std::string value = trimSpacesAndTabs(std::string_view(*header).substr(colon + 1));
        const auto known = head.headers.find(name);
        if (known == head.headers.end()) {
            head.headers.emplace(name, std::move(value));
        } else if ((name == "content-length" || name == "transfer-encoding" || name == "destination") &&
                   known->second != value) {
            return 400;
        }
    }

    const auto coding = head.headers.find("transfer-encoding");
    const auto length = head.headers.find("content-length");
    if (coding != head.headers.end()) {
        if (asciiLowercase(coding->second) != "chunked") return 501;
        if (length != head.headers.end()) return 400;
        head.chunked = true;
    } else if (length != head.headers.end()) {
        const std::string& digits = length->second;
        if (digits.empty() || digits.size() > 15) return 400;
        std::uint64_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return 400;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        head.contentLength = value;
    }
    const auto connectionValue = head.headers.find("connection");
    const std::string option = connectionValue == head.headers.end() ? std::string() : asciiLowercase(connectionValue->second);
    head.keepAlive = head.version == "HTTP/1.1" ? option.find("close") == std::string::npos
                                                : option.find("keep-alive") != std::string::npos;
    return 1;
}

namespace {

const char* reasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 423: return "Locked";
        case 431: return "Request Header Fields Too Large";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 507: return "Insufficient Storage";
        default: return "Error";
    }
}

}  // namespace

std::string httpResponseHead(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                             bool keepAlive) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    head += "Server: Zorvane-Host\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    if (!keepAlive) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

bool sendHttpResponse(const LoopbackSocketAccess& access, SocketValue socket, int status, bool keepAlive,
                      std::vector<std::pair<std::string, std::string>> headers, std::string_view body,
                      bool headOnly) {
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    std::string message = httpResponseHead(status, headers, keepAlive);
    if (!headOnly) message.append(body);
    return sendAll(access, socket, message.data(), message.size()) && keepAlive;
}

bool sendAll(const LoopbackSocketAccess& access, SocketValue socket, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        const std::size_t piece = size - done < kHttpSendPieceBytes ? size - done : kHttpSendPieceBytes;
        const std::int64_t n = access.send ? access.send(socket, bytes + done, piece) : -1;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace host
