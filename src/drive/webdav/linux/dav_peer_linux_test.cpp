// The server against outside peers: Python's http.client and ElementTree (tools/dav_peer_check.py)
// and curl. Their reading of the answers is the truth here, not this tree's HTTP code. Each runs
// as the simulated machine's WebClient redirector, the one process the server serves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "drive/webdav/dav_server.h"
#include "drive/webdav/dav_testing.h"
#include "drive/webdav/linux/redirector_testing.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux_root_testing.h"

namespace host::drive::webdav {
namespace {

using testing::asRedirectorCommand;
using testing::FakeDrive;

const std::string kDavPeerToken = "Zorvane-" + std::string(42, 'P') + "_";

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// The server as the product makes it: it serves the process the simulated service manager
// names as the running WebClient service.
struct PeerServer {
    ScopedLinuxRoot root;
    FakeDrive drive;
    LoopbackDavServer server{drive, 20000};
    std::uint16_t port = 0;
    PeerServer() {
        testing::installSimulatedWebClient();
        drive.put("f.bin", pattern(1000), 1700000000000);
        drive.put("a.txt", "a");
        drive.mkdir("sub");
        port = server.start();
        server.setShare(kDavPeerToken, DavShare{"s", false});
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + kDavPeerToken + path;
    }
};

TEST(DavPeerLinux, PythonClientReadsWhatTheServerMeans) {
    PeerServer peer;
    const std::string out = run(asRedirectorCommand() + "/usr/bin/python3 " + std::string(ZORVANE_SOURCE_DIR) + "/tools/dav_peer_check.py " +
                                std::to_string(peer.port) + " " + kDavPeerToken);
    ASSERT_FALSE(out.empty());
    const std::string expected[] = {
        "\"bytes=0-499\": [206, \"bytes 0-499/1000\", true]",
        "\"BYTES=500-\": [206, \"bytes 500-999/1000\", true]",
        "\"bytes=-200\": [206, \"bytes 800-999/1000\", true]",
        "\"bytes=-5000\": [206, \"bytes 0-999/1000\", true]",
        "\"bytes=900-2000\": [206, \"bytes 900-999/1000\", true]",
        "\"bytes=0-\": [206, \"bytes 0-999/1000\", true]",
        "\"bytes=1000-\": [416, \"bytes */1000\", true]",
        "\"bytes=500-400\": [416, \"bytes */1000\", true]",
        "\"bytes=-0\": [416, \"bytes */1000\", true]",
        "\"bytes=0-1,5-6\": [200, \"\", true]",
        "\"bytes=0-1234567890123456789\": [200, \"\", true]",
        "\"wholeLength\": 1000",
        "\"head\": [206, \"500\", \"bytes 0-499/1000\", 0]",
        "\"chunkedPut\": 201",
        "\"chunkedPutRoundTrip\": true",
        "\"/" + kDavPeerToken + "/\": {\"attributes\": \"00000010\", \"collection\": true, \"length\": \"\", \"status\": "
        "\"HTTP/1.1 200 OK\"}",
        "\"/" + kDavPeerToken + "/f.bin\": {\"attributes\": \"00000020\", \"collection\": false, \"length\": \"1000\"",
        "\"/" + kDavPeerToken + "/sub/\": {\"attributes\": \"00000010\", \"collection\": true",
        "\"lock\": [200, true, \"/" + kDavPeerToken + "/a.txt\"]",
        "\"move\": 201",
        "\"longLine\": \"\"",
        "\"bigHead\": \"HTTP/1.1 431 Request Header Fields Too Large\"",
        // The limits on raw sockets: "" is a close without an answer.
        "\"header101\": \"HTTP/1.1 431 Request Header Fields Too Large\"",
        "\"header100\": \"HTTP/1.1 200 OK\"",
        "\"lengthTwice\": \"HTTP/1.1 400 Bad Request\"",
        "\"lengthSame\": \"HTTP/1.1 201 Created\"",
        "\"gzip\": \"HTTP/1.1 501 Not Implemented\"",
        "\"chunkedAndLength\": \"HTTP/1.1 400 Bad Request\"",
        "\"chunk 1A;ext\": \"HTTP/1.1 204 No Content\"",
        "\"chunk 1 A\": \"\"",
        "\"chunk 0x1A\": \"\"",
        "\"chunk 000000000001A\": \"\"",
        "\"tebibyte\": \"HTTP/1.1 100 Continue\"",
        "\"tebibytePlusOne\": \"HTTP/1.1 413 Payload Too Large\"",
        "\"connection65\": \"\"",
    };
    for (const std::string& e : expected) EXPECT_NE(out.find(e), std::string::npos) << e << "\n in " << out;
    EXPECT_TRUE(peer.drive.node("b c.txt").has_value());
    EXPECT_EQ(peer.drive.node("up.bin")->bytes.size(), 600000u);
}

TEST(DavPeerLinux, CurlReusesTheConnectionAndRoundTripsFiveMebibytes) {
    PeerServer peer;
    // A name of this process's own: copies of the test may run at once.
    const std::string file = ::testing::TempDir() + "/dav_peer_5m." + std::to_string(::getpid()) + ".bin";
    const std::string back = file + ".back";
    run("head -c 5242880 /dev/urandom > " + file);
    const std::string put = run(asRedirectorCommand() + "/usr/bin/curl -sS -o /dev/null -w '%{http_code}' -H 'Expect: 100-continue' -T " + file + " '" +
                                peer.url("/big.bin") + "'");
    EXPECT_EQ(put, "201");
    const std::string get = run(asRedirectorCommand() + "/usr/bin/curl -sS -o " + back + " -w '%{http_code} %{num_connects};' '" + peer.url("/big.bin") +
                                "' -o /dev/null '" + peer.url("/f.bin") + "'");
    EXPECT_EQ(get, "200 1;200 0;");  // the second transfer rides the first connection
    EXPECT_EQ(run("cmp -s " + file + " " + back + " && echo same"), "same\n");
    EXPECT_EQ(peer.drive.node("big.bin")->bytes.size(), 5242880u);
    const std::string range = run(asRedirectorCommand() + "/usr/bin/curl -sS -D - -o /dev/null -r 800-999 '" + peer.url("/f.bin") + "'");
    EXPECT_NE(range.find("HTTP/1.1 206 Partial Content"), std::string::npos);
    EXPECT_NE(range.find("Content-Range: bytes 800-999/1000"), std::string::npos);
    std::remove(file.c_str());
    std::remove(back.c_str());
}

// curl's reading of each answer: the status line and the headers it printed (-D -).
TEST(DavPeerLinux, CurlRangesHeadUploadsPropfindMoveAndLocks) {
    PeerServer peer;
    peer.drive.put("m.txt", "move me");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> has;  // in the printed head, in any order
    };
    const std::string f = peer.url("/f.bin");
    const Case cases[] = {
        {"first half", {"-r", "0-499", f}, {"HTTP/1.1 206 ", "Content-Range: bytes 0-499/1000", "Content-Length: 500"}},
        {"suffix", {"-H", "Range: bytes=-200", f}, {"HTTP/1.1 206 ", "Content-Range: bytes 800-999/1000"}},
        {"open end", {"-H", "Range: bytes=900-", f}, {"HTTP/1.1 206 ", "Content-Range: bytes 900-999/1000"}},
        {"past the end", {"-H", "Range: bytes=1000-", f}, {"HTTP/1.1 416 ", "Content-Range: bytes */1000"}},
        {"nineteen digits ignored", {"-H", "Range: bytes=0-1234567890123456789", f}, {"HTTP/1.1 200 ", "Content-Length: 1000"}},
        {"two ranges ignored", {"-H", "Range: bytes=0-1,5-6", f}, {"HTTP/1.1 200 ", "Content-Length: 1000"}},
        {"head", {"-I", f}, {"HTTP/1.1 200 ", "Content-Length: 1000", "ETag: \"3e8-18bcfe56800\"", "Accept-Ranges: bytes"}},
        {"chunked put", {"-H", "Transfer-Encoding: chunked", "--data-binary", "chunked body", "-X", "PUT", peer.url("/c.txt")},
         {"HTTP/1.1 201 "}},
        {"put with expect", {"-H", "Expect: 100-continue", "--data-binary", "again", "-X", "PUT", peer.url("/c.txt")},
         {"HTTP/1.1 100 Continue", "HTTP/1.1 204 "}},
        {"propfind depth 0", {"-X", "PROPFIND", "-H", "Depth: 0", peer.url("/")}, {"HTTP/1.1 207 ", "Content-Type: text/xml; charset=\"utf-8\"", "Transfer-Encoding: chunked"}},
        {"propfind depth 1", {"-X", "PROPFIND", "-H", "Depth: 1", peer.url("/sub/")}, {"HTTP/1.1 207 "}},
        {"move", {"-X", "MOVE", "-H", "Destination: " + peer.url("/moved.txt"), peer.url("/m.txt")}, {"HTTP/1.1 201 "}},
        {"move onto an existing file without overwrite",
         {"-X", "MOVE", "-H", "Overwrite: F", "-H", "Destination: " + peer.url("/a.txt"), peer.url("/moved.txt")},
         {"HTTP/1.1 412 "}},
        {"lock", {"-X", "LOCK", "--data-binary", "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"/>", peer.url("/a.txt")},
         {"HTTP/1.1 200 ", "Lock-Token: <opaquelocktoken:"}},
        {"unlock", {"-X", "UNLOCK", "-H", "Lock-Token: <opaquelocktoken:x>", peer.url("/a.txt")}, {"HTTP/1.1 204 "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string command = asRedirectorCommand() + "/usr/bin/curl -sS -D - -o /dev/null";
        for (const std::string& a : c.args) command += " '" + a + "'";
        const std::string head = run(command);
        for (const std::string& h : c.has) EXPECT_NE(head.find(h), std::string::npos) << h << "\n in " << head;
    }
    EXPECT_EQ(peer.drive.node("c.txt")->bytes, "again");
    EXPECT_TRUE(peer.drive.node("moved.txt").has_value());
    EXPECT_EQ(peer.drive.node("a.txt")->bytes, "a") << "not overwritten";
}

}  // namespace
}  // namespace host::drive::webdav
