// The server against outside peers: Python's http.client and ElementTree (tools/dav_peer_check.py)
// and curl. Their reading of the answers is the truth here, not this tree's HTTP code.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "drive/webdav/dav_server.h"
#include "drive/webdav/dav_testing.h"

namespace host::drive::webdav {
namespace {

using testing::FakeDrive;

const std::string kToken = "Zorvane-" + std::string(42, 'P') + "_";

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

struct PeerServer {
    FakeDrive drive;
    LoopbackDavServer server{drive, 20000};
    std::uint16_t port = 0;
    PeerServer() {
        drive.put("f.bin", pattern(1000), 1700000000000);
        drive.put("a.txt", "a");
        drive.mkdir("sub");
        port = server.start();
        server.setShare(kToken, DavShare{"s", false});
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + kToken + path;
    }
};

TEST(DavPeerLinux, PythonClientReadsWhatTheServerMeans) {
    PeerServer peer;
    const std::string out = run("/usr/bin/python3 " + std::string(ZORVANE_SOURCE_DIR) + "/tools/dav_peer_check.py " +
                                std::to_string(peer.port) + " " + kToken);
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
        "\"/" + kToken + "/\": {\"attributes\": \"00000010\", \"collection\": true, \"length\": \"\", \"status\": "
        "\"HTTP/1.1 200 OK\"}",
        "\"/" + kToken + "/f.bin\": {\"attributes\": \"00000020\", \"collection\": false, \"length\": \"1000\"",
        "\"/" + kToken + "/sub/\": {\"attributes\": \"00000010\", \"collection\": true",
        "\"lock\": [200, true, \"/" + kToken + "/a.txt\"]",
        "\"move\": 201",
        "\"longLine\": \"\"",
        "\"bigHead\": \"HTTP/1.1 431 Request Header Fields Too Large\"",
    };
    for (const std::string& e : expected) EXPECT_NE(out.find(e), std::string::npos) << e << "\n in " << out;
    EXPECT_TRUE(peer.drive.node("b c.txt").has_value());
    EXPECT_EQ(peer.drive.node("up.bin")->bytes.size(), 600000u);
}

TEST(DavPeerLinux, CurlReusesTheConnectionAndRoundTripsFiveMebibytes) {
    PeerServer peer;
    const std::string file = ::testing::TempDir() + "/dav_peer_5m.bin";
    const std::string back = file + ".back";
    run("head -c 5242880 /dev/urandom > " + file);
    const std::string put = run("curl -sS -o /dev/null -w '%{http_code}' -H 'Expect: 100-continue' -T " + file + " '" +
                                peer.url("/big.bin") + "'");
    EXPECT_EQ(put, "201");
    const std::string get = run("curl -sS -o " + back + " -w '%{http_code} %{num_connects};' '" + peer.url("/big.bin") +
                                "' -o /dev/null '" + peer.url("/f.bin") + "'");
    EXPECT_EQ(get, "200 1;200 0;");  // the second transfer rides the first connection
    EXPECT_EQ(run("cmp -s " + file + " " + back + " && echo same"), "same\n");
    EXPECT_EQ(peer.drive.node("big.bin")->bytes.size(), 5242880u);
    const std::string range = run("curl -sS -D - -o /dev/null -r 800-999 '" + peer.url("/f.bin") + "'");
    EXPECT_NE(range.find("HTTP/1.1 206 Partial Content"), std::string::npos);
    EXPECT_NE(range.find("Content-Range: bytes 800-999/1000"), std::string::npos);
    std::remove(file.c_str());
    std::remove(back.c_str());
}

}  // namespace
}  // namespace host::drive::webdav
