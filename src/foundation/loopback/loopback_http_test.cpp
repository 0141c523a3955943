// The loopback servers' HTTP head reader and response writer over a scripted socket, and the
// peer process lookup over given connection tables.
#include "foundation/loopback/loopback_http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/text/json.h"

namespace host {
namespace {

// A socket whose receives hand out `input` in pieces of `piece` bytes, and whose sends append to
// `output` at most `accept` bytes at a time.
struct ScriptedSocket {
    std::string input;
    std::size_t piece = 7;
    std::size_t at = 0;
    std::string output;
    std::size_t accept = 1u << 30;
    int sends = 0;

    LoopbackSocketAccess access() {
        LoopbackSocketAccess a;
        a.receive = [this](SocketValue, void* buffer, std::size_t size) -> std::int64_t {
            const std::size_t n = std::min({size, piece, input.size() - at});
            std::copy(input.begin() + static_cast<std::ptrdiff_t>(at), input.begin() + static_cast<std::ptrdiff_t>(at + n),
                      static_cast<char*>(buffer));
            at += n;
            return static_cast<std::int64_t>(n);
        };
        a.send = [this](SocketValue, const void* data, std::size_t size) -> std::int64_t {
            ++sends;
            const std::size_t n = std::min(size, accept);
            output.append(static_cast<const char*>(data), n);
            return static_cast<std::int64_t>(n);
        };
        return a;
    }
};

TEST(LoopbackHttp, RequestHeads) {
    const std::string longLine = "GET /" + std::string(8193 - 14, 'a') + " HTTP/1.1";  // 8193 bytes
    std::string manyHeaders;
    for (int i = 0; i < 101; ++i) manyHeaders.append("h").append(std::to_string(i)).append(": x\r\n");
    std::string bigHeaders;
    for (int i = 0; i < 20; ++i)
        bigHeaders.append("h").append(std::to_string(i)).append(": ").append(900, 'v').append("\r\n");
    struct Case {
        const char* name;
        std::string text;
        int result;
        bool keepAlive;
    };
    const std::vector<Case> cases = {
        {"root, HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 1, true},
        {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", 1, false},
        {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 1, true},
        {"HTTP/1.1 close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 1, false},
        {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 1, true},
        {"three spaces", "GET / x HTTP/1.1\r\n\r\n", 400, true},
        {"other version", "GET / HTTP/2.0\r\n\r\n", 400, true},
        {"request line of 8193 bytes", longLine + "\r\n\r\n", 0, true},
        {"peer closed", "GET / HT", 0, true},
        {"headers over 16384 bytes", "GET / HTTP/1.1\r\n" + bigHeaders + "\r\n", 431, true},
        {"101st header name", "GET / HTTP/1.1\r\n" + manyHeaders + "\r\n", 431, true},
        {"head never ends", "GET / HTTP/1.1\r\nA: b\r\n", 431, true},
        {"other coding", "PUT / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501, true},
        {"chunked with length", "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400, true},
        {"leading zeros", "PUT / HTTP/1.1\r\nContent-Length: 0007\r\n\r\n", 1, true},
        {"16 digits", "PUT / HTTP/1.1\r\nContent-Length: 1234567890123456\r\n\r\n", 400, true},
        {"signed length", "PUT / HTTP/1.1\r\nContent-Length: +7\r\n\r\n", 400, true},
        {"equal lengths twice", "PUT / HTTP/1.1\r\nContent-Length: 7\r\ncontent-length: 7\r\n\r\n", 1, true},
        {"different lengths", "PUT / HTTP/1.1\r\nContent-Length: 7\r\ncontent-length: 8\r\n\r\n", 400, true},
        {"other repeat keeps the first", "GET / HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\n\r\n", 1, true},
        {"colon first", "GET / HTTP/1.1\r\n: x\r\n\r\n", 400, true},
        {"space in a name", "GET / HTTP/1.1\r\nX A: x\r\n\r\n", 400, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSocket socket;
        socket.input = c.text + "BODY";
        socket.piece = 4096;
        const LoopbackSocketAccess access = socket.access();
        HttpConnection connection(access, 1);
        HttpRequestHead head;
        EXPECT_EQ(readHttpRequestHead(connection, head), c.result);
        if (c.result == 1) {
            EXPECT_EQ(head.keepAlive, c.keepAlive);
        }
    }
}

TEST(LoopbackHttp, HeadFieldsAndWhatStaysBuffered) {
    ScriptedSocket socket;
    socket.input = "PROPFIND /a%20b HTTP/1.1\r\nX-A:  1 \t\r\nx-a: 2\r\nContent-Length: 0007\r\n\r\nBODYxyzNEXT";
    socket.piece = 4096;
    const LoopbackSocketAccess access = socket.access();
    HttpConnection connection(access, 1);
    HttpRequestHead head;
    ASSERT_EQ(readHttpRequestHead(connection, head), 1);
    EXPECT_EQ(head.method, "PROPFIND");
    EXPECT_EQ(head.target, "/a%20b");
    EXPECT_EQ(head.headers.at("x-a"), "1");
    EXPECT_EQ(head.contentLength, 7u);
    EXPECT_FALSE(head.chunked);
    // The body and the next request stay for the caller.
    EXPECT_EQ(connection.buffered(), "BODYxyzNEXT");
}

TEST(LoopbackHttp, ResponsesAndSendAll) {
    EXPECT_EQ(httpResponseHead(204, {}, true), "HTTP/1.1 204 No Content\r\nServer: Zorvane-Host\r\n\r\n");
    EXPECT_EQ(httpResponseHead(599, {{"A", "b"}}, false),
              "HTTP/1.1 599 Error\r\nServer: Zorvane-Host\r\nA: b\r\nConnection: close\r\n\r\n");

    ScriptedSocket socket;
    const LoopbackSocketAccess access = socket.access();
    EXPECT_TRUE(sendHttpResponse(access, 1, 200, true, {{"Content-Type", "text/plain"}}, "hello", false));
    EXPECT_EQ(socket.output,
              "HTTP/1.1 200 OK\r\nServer: Zorvane-Host\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello");
    socket.output.clear();
    EXPECT_FALSE(sendHttpResponse(access, 1, 200, false, {}, "hello", true));  // sent, but not to keep
    EXPECT_EQ(socket.output, "HTTP/1.1 200 OK\r\nServer: Zorvane-Host\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");

    ScriptedSocket pieces;
    pieces.accept = 1000;
    const LoopbackSocketAccess piecewise = pieces.access();
    const std::string big(2500000, 'z');
    EXPECT_TRUE(sendAll(piecewise, 1, big.data(), big.size()));
    EXPECT_EQ(pieces.output, big);
    EXPECT_EQ(pieces.sends, 2500);
    pieces.sends = 0;
    EXPECT_TRUE(sendAll(piecewise, 1, big.data(), 0));
    EXPECT_EQ(pieces.sends, 0);
    pieces.accept = 0;
    EXPECT_FALSE(sendAll(piecewise, 1, big.data(), 10));
}

TEST(LoopbackPeer, OwnerOfTheOtherEnd) {
    const Ipv4End local{kLoopbackAddress, 5000};
    struct Case {
        const char* name;
        Ipv4End peer;
        bool ends;
        bool table;
        std::vector<TcpOwnerRow> rows;
        std::uint32_t pid;
    };
    const TcpOwnerRow match{{kLoopbackAddress, 6000}, local, 4321};
    const TcpOwnerRow mirrored{local, {kLoopbackAddress, 6000}, 99};  // this socket's own row
    const std::vector<Case> cases = {
        {"found", {kLoopbackAddress, 6000}, true, true, {mirrored, match}, 4321},
        {"no such row", {kLoopbackAddress, 6001}, true, true, {mirrored, match}, 0},
        {"another loopback address", {0x7F000002, 6000}, true, true, {{{0x7F000002, 6000}, local, 7}}, 0},
        {"not IPv4", {kLoopbackAddress, 6000}, false, true, {match}, 0},
        {"table unreadable", {kLoopbackAddress, 6000}, true, false, {match}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackSocketAccess a;
        a.ends = [&](SocketValue, Ipv4End& l, Ipv4End& p) {
            l = local;
            p = c.peer;
            return c.ends;
        };
        a.connections = [&](std::vector<TcpOwnerRow>& rows) {
            rows = c.rows;
            return c.table;
        };
        EXPECT_EQ(loopbackPeerProcessId(a, 3), c.pid);
    }
    EXPECT_EQ(loopbackPeerProcessId(LoopbackSocketAccess{}, 3), 0u);
}

// A redirector that reaches "localhost" over ::1: the IPv6 table names its process.
TEST(LoopbackPeer, OwnerOfTheOtherEndOverIpv6) {
    const Ipv6End local{kLoopbackAddress6, 5000};
    const Ipv6End peer{kLoopbackAddress6, 6000};
    Ipv6End otherAddress{kLoopbackAddress6, 6000};
    otherAddress.address[15] = 2;
    // ::ffff:127.0.0.1, the IPv4 loopback as an IPv6 socket sees it: not ::1.
    Ipv6End mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}, 6000};
    struct Case {
        const char* name;
        Ipv6End peer;
        bool ends;
        bool table;
        std::vector<Tcp6OwnerRow> rows;
        std::uint32_t pid;
    };
    const Tcp6OwnerRow match{peer, local, 4321};
    const Tcp6OwnerRow mirrored{local, peer, 99};
    const std::vector<Case> cases = {
        {"found", peer, true, true, {mirrored, match}, 4321},
        {"no such row", {kLoopbackAddress6, 6001}, true, true, {mirrored, match}, 0},
        {"not the loopback address", otherAddress, true, true, {{otherAddress, local, 7}}, 0},
        {"mapped IPv4 loopback", mapped, true, true, {{mapped, local, 7}}, 0},
        {"not IPv6 either", peer, false, true, {match}, 0},
        {"table unreadable", peer, true, false, {match}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackSocketAccess a;
        a.ends = [](SocketValue, Ipv4End&, Ipv4End&) { return false; };
        a.connections = [](std::vector<TcpOwnerRow>& rows) {
            rows = {{{kLoopbackAddress, 6000}, {kLoopbackAddress, 5000}, 1}};
            return true;
        };
        a.ends6 = [&](SocketValue, Ipv6End& l, Ipv6End& p) {
            l = local;
            p = c.peer;
            return c.ends;
        };
        a.connections6 = [&](std::vector<Tcp6OwnerRow>& rows) {
            rows = c.rows;
            return c.table;
        };
        EXPECT_EQ(loopbackPeerProcessId(a, 3), c.pid);
    }
}

TEST(PreviousDefaultPrinterRecord, QuotesTheNameAsUtf8) {
    EXPECT_EQ(previousDefaultPrinterRecord(u""), R"({"v":1,"previous":""})");
    EXPECT_EQ(previousDefaultPrinterRecord(u"HP \"A\" \\B"), R"({"v":1,"previous":"HP \"A\" \\B"})");
    EXPECT_EQ(previousDefaultPrinterRecord(u"사무실"), "{\"v\":1,\"previous\":\"사무실\"}");
    EXPECT_THROW(previousDefaultPrinterRecord(std::u16string(1, u'\xD800')), std::runtime_error);
    // The record reads back through the control parser.
    const Json parsed = parseControlJson(previousDefaultPrinterRecord(u"a\tb"));
    EXPECT_EQ(jsonString(&jsonMember(&parsed, "previous")), "a\tb");
}

}  // namespace
}  // namespace host
