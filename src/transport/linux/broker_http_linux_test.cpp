#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "transport/broker_http.h"
#include "transport/linux/tls_loopback_server_testing.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/crypto/released_blocks_testing.h"
#include "foundation/platform/linux/task_limit_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

// An enrolment's reply over TLS carries the host token: no block the process gives back while
// the reply is read and its handles released holds it (the TLS library's record buffer, the
// read-ahead of the reply, the reply as it grows, its parse), however it arrives. The token
// comes first, so that every block that grows after it would hold it.
TEST(LinuxBrokerHttp, AnEnrolmentReplyOverTlsLeavesNoCopyOfTheToken) {
    static const char kToken[] = "Tls-Reply-Marker-5d02b7-TokenTokenToken_-x";
    static char reply[48000];
    struct Case {
        const char* name;
        std::size_t padding;
        bool chunked;
    };
    const Case cases[] = {
        {"a short reply", 0, false},
        {"a reply of several records and pieces", 30000, false},
        {"a chunked reply", 12000, true},
    };
    ScopedLinuxRoot root;
    const std::filesystem::path pem = root.path() / "server.pem";
    testing::TlsLoopbackServer server(pem);
    ASSERT_NE(server.port(), 0);
    const testing::ScopedCertificateTrust trust(pem);
    const BrokerEndpoint endpoint(u"https://127.0.0.1:" + toWide(std::to_string(server.port())), u"");
    const std::string body = "{\"code\":\"K7Q2-M9XW\"}";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char document[40000];
        const int documentLength =
            std::snprintf(document, sizeof document, "{\"hostToken\":\"%s\",\"hostId\":\"host-1\",\"padding\":\"%*s\"}",
                          kToken, static_cast<int>(c.padding), "");
        ASSERT_GT(documentLength, 0);
        int length = 0;
        if (c.chunked) {
            // Two chunks, the second one long.
            const int half = 40;
            length = std::snprintf(reply, sizeof reply,
                                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                                   "\r\n%x\r\n%.*s\r\n%x\r\n%s\r\n0\r\n\r\n",
                                   half, half, document, documentLength - half, document + half);
        } else {
            length = std::snprintf(reply, sizeof reply,
                                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s",
                                   documentLength, document);
        }
        secureZero(document, sizeof document);
        ASSERT_GT(length, 0);
        const std::size_t bodySize = body.size();
        server.serveOne([length, bodySize](SSL* tls) {
            char head[4096];
            char got[256];
            std::size_t headLength = 0;
            if (testing::readTlsHead(tls, head, sizeof head, headLength) && bodySize <= sizeof got &&
                testing::readTlsExactly(tls, got, bodySize)) {
                testing::writeTls(tls, reply, static_cast<std::size_t>(length));
                testing::drainTls(tls);
            }
            secureZero(head, sizeof head);
            secureZero(got, sizeof got);
        });
        int hits = -1;
        {
            const testing::ReleasedBlockWatch watch({std::string_view(kToken + 10, 24)});
            Json answer = postBrokerJson(endpoint, u"/api/v1/hosts/enroll", body,
                                         u"Content-Type: application/json\r\n", linuxBrokerHttpAccess());
            const Json& token = jsonMember(&answer, "hostToken");
            EXPECT_TRUE(token.isString() && std::get<std::string>(token) == kToken);
            wipeJsonStrings(&answer);
            answer = Json();
            server.finish();
            hits = watch.hits();
        }
        EXPECT_EQ(hits, 0);
    }
}

// A request whose name lookup cannot start Asio's resolver thread (refused at a task limit)
// fails with the error, as WinHTTP's does, instead of throwing out of the call; the next
// request, once the limit is lifted, goes out.
TEST(LinuxBrokerHttp, ARequestWhoseResolverThreadCannotStartFailsWithItsError) {
    const std::optional<int> code = testing::runUnderTaskLimit(1, [](const testing::LiftTaskLimit& lift) {
        const BrokerHttpAccess access = linuxBrokerHttpAccess();
        // The port of a listener that is closed at once: nothing answers there.
        const auto send = [&access](std::uint16_t port) {
            std::uint32_t error = 0;
            HttpSessionOptions options;
            options.resolveTimeoutMs = options.connectTimeoutMs = options.sendTimeoutMs = options.receiveTimeoutMs = 10000;
            const HttpHandle session = access.openSession(options, error);
            const HttpHandle connection = access.connect(session, u"127.0.0.1", port, error);
            const HttpHandle request = access.openRequest(connection, u"GET", u"/healthz", false, error);
            return access.send(request, u"", "");
        };
        if (send(9) != kHttpErrorNotEnoughMemory) return 3;
        if (!lift()) return 125;
        return send(9) == kHttpErrorCannotConnect ? 0 : 4;
    });
    if (!code) GTEST_SKIP() << "a task limit of its own needs a user of its own, which only root can take";
    EXPECT_NE(*code, 125) << "the child could not take a user and a task limit of its own";
    EXPECT_NE(*code, 3) << "the request did not fail with ERROR_NOT_ENOUGH_MEMORY";
    EXPECT_NE(*code, 124) << "the request threw";
    EXPECT_EQ(*code, 0) << "the next request, once the limit was lifted, did not go out";
}

}  // namespace
}  // namespace host
