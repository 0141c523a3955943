// The whole road in one process: a drive session with the real WebDAV server, a WebDAV client on
// a loopback socket, and the test answering the drive requests the way the client would.
#include <gtest/gtest.h>

#include "drive/drive_redirection.h"
#include "drive/drive_testing.h"
#include "drive/webdav/dav_server.h"
#include "drive/webdav/dav_testing.h"
#include "foundation/text/json.h"

namespace host::drive::webdav {
namespace {

using namespace host::drive::testing;
using namespace host::drive::webdav::testing;

// newToken hands out this fixed value, so the test knows the share's URL beforehand. It would not
// do for two shares, since the server keys its shares by token.
const std::string kDavRoadToken = "Zorvane-" + std::string(43, 'T');

constexpr char kReady[] =
    R"({"type":"drive.ready","protocol":"drive-v1","sessionId":"s1","limits":{"chunkBytes":262144,"maxInFlight":8},"openProtocol":"drive.open-v1"})";
constexpr char kShares[] = R"({"type":"drive.shares","shares":[{"id":"a","name":"Docs","readOnly":false}]})";

// The first sent request of this op not yet seen, with its id.
std::optional<std::pair<std::uint32_t, Json>> nextRequest(FakeLink::Shared& link, std::size_t& seen, const char* op) {
    std::optional<std::pair<std::uint32_t, Json>> found;
    eventually([&] {
        const auto texts = sentTexts(link);
        // Messages before seen are not looked at again, and those passed over on the way to op are
        // used up too: asking for a read after skipping a stat cannot bring that stat back.
        for (; seen < texts.size(); ++seen) {
            if (texts[seen].find("\"drive.request\"") == std::string::npos) continue;
            Json message = parseControlJson(texts[seen]);
            if (jsonString(&jsonMember(&message, "op")) != op) continue;
            found = std::make_pair(static_cast<std::uint32_t>(jsonNumber(&jsonMember(&message, "id"), 0)), message);
            // The return skips the loop's own increment, so without this the next call would find
            // the same request again.
            ++seen;
            return true;
        }
        return false;
    });
    return found;
}

TEST(DavRoad, GetThroughTheSessionsRequestTable) {
    auto link = std::make_shared<FakeLink::Shared>();
    auto log = std::make_shared<MountLog>();
    EventLog events;
    std::atomic<LoopbackDavServer*> server{nullptr};
    RedirectionEnvironment environment;
    environment.server = [&server](Backend& requests, std::int64_t timeoutMs) -> std::unique_ptr<DavServer> {
        auto made = std::make_unique<LoopbackDavServer>(requests, timeoutMs, servedToThisProcess());
        server = made.get();
        return made;
    };
    environment.clock = steadyWaitClock();
    environment.events = events.sink();
    environment.newToken = [] { return kDavRoadToken; };
    Redirection redirection(std::make_unique<FakeLink>(link), std::make_unique<RecordingMounter>(log), kRequestTimeoutMs,
                            nullptr, std::move(environment));
    redirection.start(Credentials{}, "s1", "wss://broker/drive", 3, false);
    deliverText(*link, kReady);
    deliverText(*link, kShares);
    // The GET needs a bound port and the token already mapped; sent earlier, it could find no
    // share under its path. The null check comes first because the pointer is set only once the
    // factory has run.
    ASSERT_TRUE(eventually([&] { return server.load() != nullptr && server.load()->port() != 0 && server.load()->shareCount() == 1; }));

    const SocketValue client = connectLoopback(server.load()->port());
    ASSERT_NE(client, kNoSocket);
    ASSERT_TRUE(clientSend(client, "GET /" + kDavRoadToken + "/notes.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"));

    // One cursor serves all three lookups, so the last one, also for a stat, finds the request for
    // /other and not the one for notes.txt.
    std::size_t seen = 0;
    const auto stat = nextRequest(*link, seen, "stat");
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(jsonString(&jsonMember(&stat->second, "share")), "a");
    EXPECT_EQ(jsonString(&jsonMember(&stat->second, "path")), "notes.txt");
    // The response carries the request's id, which ties the two together, and its size of 5 is the
    // length of the hello sent below.
    deliverText(*link, R"({"type":"drive.response","id":)" + std::to_string(stat->first) +
                           R"(,"ok":true,"entry":{"name":"notes.txt","dir":false,"size":5,"modified":1700000000000,"created":0,"readOnly":false}})");
    const auto read = nextRequest(*link, seen, "read");
    ASSERT_TRUE(read.has_value());
    std::vector<std::uint8_t> data = {kReadDataKind};
    // After the kind byte the id goes out in four bytes, lowest first: 258, which is 0x102,
    // becomes 02 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) data.push_back(static_cast<std::uint8_t>(read->first >> shift));
    for (char c : std::string("hello")) data.push_back(static_cast<std::uint8_t>(c));
    deliverBinary(*link, data);

    const std::string answer = clientReceive(client, "\r\n\r\nhello");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // The tag is made of the size and the modified time in hex: 5, and 1700000000000 ms as
    // 18bcfe56800.
    EXPECT_NE(answer.find("ETag: \"5-18bcfe56800\"\r\n"), std::string::npos);
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhello"));

    // A request the client never answers: the relay drops, the session's end fails it, and the
    // WebDAV client hears 503 on its open connection.
    ASSERT_TRUE(clientSend(client, "GET /" + kDavRoadToken + "/other HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(nextRequest(*link, seen, "stat").has_value());
    {
        // The flag changes under the link's lock and the notification follows, so a thread about
        // to wait on changed cannot miss it.
        std::lock_guard guard(link->lock);
        link->open = false;
    }
    link->changed.notify_all();
    const std::string refused = clientReceive(client, "\r\n\r\n");
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
    // The shares leave after the pending requests fail, so the 503 can arrive first.
    EXPECT_TRUE(eventually([&] { return server.load()->shareCount() == 0; }));
    clientClose(client);
    redirection.stop();
}

}  // namespace
}  // namespace host::drive::webdav
