// libFuzzer target for the broker HTTP client of the Linux build reading a reply off the wire: a
// loopback server takes each request and answers with the input's bytes after the first as they
// are (status line, headers, plain or chunked body, or anything else), then closes its side; with
// bit 0 of the first byte set, the health probe gets a good answer instead, so that the input
// answers the POST that follows it. The client is the real platform table (Boost.Beast over the
// shared broker connection), driven by the health probe and by a JSON POST as enrollment sends it. Every failure must be a
// std::runtime_error; an accepted health document must have come in a 200 reply whose body fits
// the probe's bound. The server's port is the system's choice, so "127.0.0.1:PPPPP" in the input
// stands for the server's own address (the same length for every port of five digits).
// Fuzz sources: broker_http.cpp broker_http_linux.cpp tls_connection.cpp broker_origin.cpp
// Fuzz sources: broker_health_reply.cpp url_ascii_linux.cpp ipv6_groups.cpp windows_error.cpp
// Fuzz sources: json.cpp text.cpp dpapi.cpp secret_text.cpp
// Each input makes two requests over loopback TCP: fewer runs.
// Fuzz runs: 1/3
// Fuzz options: -max_len=20000
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "transport/broker_http.h"
#include "transport/broker_origin.h"

namespace {

using namespace host;

// Answers every connection with the current reply once the request's head (and a body of its
// Content-Length) has come, then closes.
class ReplyServer {
public:
    ReplyServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }
    std::uint16_t port() const { return port_; }
    void reply(std::string health, std::string post) {
        std::lock_guard guard(mutex_);
        health_ = std::move(health);
        post_ = std::move(post);
    }

private:
    void serve() {
        for (;;) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            std::string request;
            char buffer[4096];
            std::size_t head = std::string::npos;
            while ((head = request.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            if (head != std::string::npos) {
                std::size_t body = 0;
                const std::size_t field = request.find("Content-Length: ");
                if (field != std::string::npos && field < head) body = std::stoul(request.substr(field + 16));
                while (request.size() < head + 4 + body) {
                    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<std::size_t>(n));
                }
                std::string answer;
                {
                    std::lock_guard guard(mutex_);
                    answer = request.rfind("GET ", 0) == 0 ? health_ : post_;
                }
                for (std::size_t at = 0; at < answer.size();) {
                    const ssize_t n = ::send(client, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    at += static_cast<std::size_t>(n);
                }
            }
            ::shutdown(client, SHUT_RDWR);
            ::close(client);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::string health_;
    std::string post_;
};

std::string healthReply(const std::string& origin) {
    const std::string body = R"({"service":"zorvane-broker","status":"ok","authentication":"id-password","media":"relay-v1",)"
                             R"("version":"9.8.7","transport":{"protocol":"broker-transport-v1","publicOrigin":")" +
                             origin + R"(","scheme":"http","allowInsecureHttp":true,"directTls":false}})";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

ReplyServer& server() {
    static ReplyServer* made = new ReplyServer();  // its thread serves until the process ends
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    ReplyServer& s = server();
    const std::string port = std::to_string(s.port());
    std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
    if (port.size() == 5) {
        for (std::size_t at = reply.find("127.0.0.1:PPPPP"); at != std::string::npos; at = reply.find("127.0.0.1:PPPPP", at))
            reply.replace(at + 10, 5, port);
    }
    s.reply((data[0] & 1) ? healthReply("http://127.0.0.1:" + port) : reply, reply);
    const std::u16string origin = u"http://127.0.0.1:" + std::u16string(port.begin(), port.end());
    const BrokerEndpoint endpoint(origin, origin);
    const BrokerHttpAccess access = linuxBrokerHttpAccess();
    try {
        const Json document = fetchBrokerHealth(endpoint, access);
        if (!(data[0] & 1) && reply.compare(0, 12, "HTTP/1.1 200") != 0 && reply.compare(0, 12, "HTTP/1.0 200") != 0)
            std::abort();
    } catch (const std::runtime_error&) {
    }
    try {
        (void)postBrokerJson(endpoint, u"/api/v1/hosts/enroll", R"({"code":"K7Q2-M9XW"})",
                             u"Content-Type: application/json\r\n", access);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
