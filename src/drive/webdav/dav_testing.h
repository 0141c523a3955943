// Fakes for WebDAV server tests: a drive client that keeps a folder in memory, records every
// request in arrival order and can hold or never answer replies; and a socket table whose one
// connection is a scripted byte stream, so a connection runs on the test's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drive/drive_requests.h"
#include "foundation/loopback/loopback_socket.h"

namespace host::drive::webdav::testing {

class FakeDrive : public Backend {
public:
    struct Node {
        bool dir = false;
        std::string bytes;
        std::int64_t modified = 0;
        bool readOnly = false;
    };
    // What arrived, in order; write data is kept as its size.
    struct Seen {
        Op op;
        std::string path;
        std::string to;
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
        std::size_t dataSize = 0;
        bool truncate = false;
        bool replace = false;
        bool dir = false;
        std::int64_t modified = 0;
        std::uint32_t cursor = 0;
    };

    FakeDrive();
    std::future<Result> call(Request request) override;

    void put(const std::string& path, std::string bytes, std::int64_t modified = 0);
    void mkdir(const std::string& path);
    void setReadOnly(const std::string& path, bool readOnly);
    // The paths of every node, in order.
    std::vector<std::string> paths();
    std::optional<Node> node(const std::string& path);
    std::vector<Seen> seen();
    std::vector<Op> ops();

    // Read replies wait until this many reads are held, then all are answered in order.
    void holdReadsUntil(std::size_t count);
    // Requests of this op are never answered (their promises stay alive).
    void neverAnswer(std::optional<Op> op);
    // Read replies shorter by this many bytes.
    void shortenReads(std::size_t bytes);
    // Replace one op's answer (an empty function gives the op its own answer back).
    void answer(Op op, std::function<Result(const Request&)> answer);
    // List pages of this many entries.
    void pageSize(std::size_t entries);

private:
    Result apply(const Request& request);

    std::mutex lock_;
    std::map<std::string, Node> nodes_;
    std::vector<Seen> seen_;
    std::size_t holdReads_ = 0;
    std::vector<std::pair<Request, std::promise<Result>>> held_;
    std::optional<Op> never_;
    std::vector<std::promise<Result>> unanswered_;
    std::size_t shorten_ = 0;
    std::size_t pageSize_ = 256;
    std::map<Op, std::function<Result(const Request&)>> answers_;
};

// A socket table with one scripted connection: receive hands out `inbound` in pieces of at most
// `piece` bytes and then reports the peer closed (or a time-out when `timeOutAtEnd`); send
// collects everything.
class ScriptedSocket {
public:
    explicit ScriptedSocket(std::string inbound, std::size_t piece = 65536, bool timeOutAtEnd = false);
    const LoopbackSocketAccess& access() const { return access_; }
    std::string sent();
    std::vector<std::uint32_t> receiveTimeouts();
    bool closed();

private:
    std::mutex lock_;
    std::string inbound_;
    std::size_t position_ = 0;
    std::size_t piece_;
    bool timeOutAtEnd_;
    std::string sent_;
    std::vector<std::uint32_t> timeouts_;
    bool closed_ = false;
    LoopbackSocketAccess access_;
};

// One parsed answer of a byte stream of answers.
struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;                            // de-chunked
};
// The answers in `stream`, each read as HTTP/1.1 with Content-Length or chunked framing; a
// truncated last body is kept as far as it goes.
std::vector<Answer> parseAnswers(const std::string& stream, bool headOnly = false);

}  // namespace host::drive::webdav::testing

namespace host::drive::webdav::testing {

// A blocking client connection to 127.0.0.1 (or ::1) of this build's sockets; kNoSocket on failure.
SocketValue connectLoopback(std::uint16_t port, bool ipv6 = false);
// Sends all; receives until `until` came `times` times, the peer closes or 10 s pass.
bool clientSend(SocketValue socket, const std::string& bytes);
std::string clientReceive(SocketValue socket, const std::string& until = {}, std::size_t times = 1);
std::size_t occurrences(const std::string& text, const std::string& needle);
void clientClose(SocketValue socket);

}  // namespace host::drive::webdav::testing
