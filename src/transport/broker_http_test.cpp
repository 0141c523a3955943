#include "transport/broker_http.h"
#include "foundation/platform/error_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "transport/broker_http_testing.h"
#include "foundation/crypto/released_blocks_testing.h"
#include "foundation/platform/windows_error.h"

namespace host {
namespace {

using testing::FakeBrokerHttp;
using testing::FakeHttpResponse;
using testing::healthBody;

FakeHttpResponse failing(std::uint32_t FakeHttpResponse::*step, std::uint32_t error) {
    FakeHttpResponse response;
    response.*step = error;
    return response;
}

FakeHttpResponse answer(std::uint32_t status, std::string body, std::size_t piece = 1000) {
    FakeHttpResponse response;
    response.status = status;
    response.body = std::move(body);
    response.piece = piece;
    return response;
}

const std::string kHttpProfile =
    ",\"transport\":{\"protocol\":\"broker-transport-v1\",\"publicOrigin\":\"http://broker.example:8080\","
    "\"scheme\":\"http\",\"allowInsecureHttp\":true,\"directTls\":false}";

TEST(BrokerHealth, ProbeAsksOnceWithTheBrokerSessionSettings) {
    FakeBrokerHttp fake;
    fake.responses.push_back(answer(200, healthBody()));
    BrokerEndpoint endpoint(u"https://broker.example:8443", u"");
    Json document = fetchBrokerHealth(endpoint, fake.access());
    EXPECT_EQ(jsonString(&jsonMember(&document, "version")), "2.4.0");
    ASSERT_EQ(fake.requests.size(), 1u);
    const auto& request = fake.requests[0];
    EXPECT_EQ(request.options.userAgent, u"ZorvaneHost/1.0.0");
    EXPECT_EQ(request.options.resolveTimeoutMs, 8000);
    EXPECT_EQ(request.options.connectTimeoutMs, 8000);
    EXPECT_EQ(request.options.sendTimeoutMs, 8000);
    EXPECT_EQ(request.options.receiveTimeoutMs, 15000);
    EXPECT_EQ(request.server, u"broker.example");
    EXPECT_EQ(request.port, 8443);
    EXPECT_EQ(request.verb, u"GET");
    EXPECT_EQ(request.path, u"/healthz");
    EXPECT_TRUE(request.secure);
    EXPECT_TRUE(request.redirectsDisabled);
    EXPECT_EQ(fake.openHandles(), 0) << "every handle is closed when the probe ends";
}

TEST(BrokerHealth, FailuresBecomeReasonCodes) {
    std::string exact = healthBody();
    exact += std::string(8192 - exact.size(), ' ');
    struct Case {
        const char* name;
        FakeHttpResponse response;
        const char* error;
    } cases[] = {
        {"timeout", failing(&FakeHttpResponse::sendError, 12002), "broker_timeout"},
        {"dns", failing(&FakeHttpResponse::sendError, 12007), "broker_dns_failed"},
        {"connect", failing(&FakeHttpResponse::sendError, 12029), "broker_connection_failed"},
        {"tls", failing(&FakeHttpResponse::sendError, 12175), "broker_tls_failed"},
        {"other send", failing(&FakeHttpResponse::sendError, 12030), "broker_network_failed"},
        {"receive", failing(&FakeHttpResponse::receiveError, 12175), "broker_tls_failed"},
        {"read", failing(&FakeHttpResponse::readError, 12002), "broker_timeout"},
        {"status query", failing(&FakeHttpResponse::statusError, 12019), "Broker health status (Windows 12019)"},
        {"redirect option", failing(&FakeHttpResponse::redirectError, 87), "Disable broker health redirects (Windows 87)"},
        {"session", failing(&FakeHttpResponse::sessionError, 8), "Create HTTPS session (Windows 8)"},
        {"connection handle", failing(&FakeHttpResponse::connectError, 6), "Open HTTPS handle (Windows 6)"},
        {"exact limit", answer(200, exact, 2048), ""},
        {"one over", answer(200, exact + " ", 2048), "broker_health_too_large"},
        {"one over in small pieces", answer(200, exact + " ", 7), "broker_health_too_large"},
        {"redirect", answer(302, ""), "broker_health_failed"},
        {"redirect with policy", answer(302, "{\"error\":\"http_disabled\"}"), "broker_http_disabled"},
        {"http not allowed", answer(403, "{\"error\":\"http_not_allowed\"}"), "broker_http_disabled"},
        {"unregistered origin",
         answer(403, "{\"error\":{\"code\":\"unregistered_origin\"}}"),
         "broker_origin_not_allowed"},
        {"origin not allowed", answer(403, "{\"error\":\"origin_not_allowed\"}"), "broker_origin_not_allowed"},
        {"other code", answer(503, "{\"error\":\"busy\"}"), "broker_health_failed"},
        {"not json", answer(500, "<html>"), "broker_health_failed"},
        {"empty", answer(500, ""), "broker_health_failed"},
        {"bad 200 body", answer(200, "{"), "Truncated control JSON"},
        {"incompatible", answer(200, "{\"service\":\"other\"}"), "broker_incompatible"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBrokerHttp fake;
        fake.responses.push_back(c.response);
        BrokerEndpoint endpoint(u"https://broker.example", u"");
        EXPECT_EQ(errorOf([&] { fetchBrokerHealth(endpoint, fake.access()); }), c.error);
        EXPECT_EQ(fake.openHandles(), 0);
    }
}

TEST(BrokerHealth, NetworkReasonTable) {
    EXPECT_EQ(brokerNetworkReason(12002), "broker_timeout");
    EXPECT_EQ(brokerNetworkReason(12007), "broker_dns_failed");
    EXPECT_EQ(brokerNetworkReason(12029), "broker_connection_failed");
    EXPECT_EQ(brokerNetworkReason(12175), "broker_tls_failed");
    EXPECT_EQ(brokerNetworkReason(0), "broker_network_failed");
    EXPECT_EQ(brokerNetworkReason(12152), "broker_network_failed");
}

TEST(BrokerTransportProfile, DecisionTable) {
    BrokerEndpoint https(u"https://broker.example", u"");
    BrokerEndpoint http(u"http://broker.example:8080", u"http://broker.example:8080");
    BrokerTransportProfile good{true, "broker-transport-v1", "http://broker.example:8080", "http", true, false};
    auto with = [&](auto change) {
        BrokerTransportProfile p = good;
        change(p);
        return p;
    };
    struct Case {
        const char* name;
        const BrokerEndpoint* endpoint;
        BrokerTransportProfile profile;
        bool hasTransport, serverAccess, bootstrapOnly;
        const char* reason;
    } cases[] = {
        {"https ignores everything", &https, {}, true, true, true, ""},
        {"bootstrap only", &http, good, true, true, true, "broker_setup_only"},
        {"good profile", &http, good, true, false, false, ""},
        {"good profile with server access", &http, good, true, true, false, ""},
        {"invalid profile", &http, with([](auto& p) { p.valid = false; }), true, false, false,
         "broker_transport_profile_mismatch"},
        {"other origin", &http, with([](auto& p) { p.publicOrigin = "http://broker.example"; }), true, false, false,
         "broker_origin_not_allowed"},
        {"other scheme", &http, with([](auto& p) { p.scheme = "https"; }), true, false, false,
         "broker_origin_not_allowed"},
        {"insecure not allowed", &http, with([](auto& p) { p.allowInsecureHttp = false; }), true, false, false,
         "broker_http_disabled"},
        {"direct tls", &http, with([](auto& p) { p.directTls = true; }), true, false, false,
         "broker_transport_profile_mismatch"},
        {"other protocol, server access", &http, with([](auto& p) { p.protocol = "v2"; }), true, true, false,
         "broker_transport_profile_mismatch"},
        {"no transport", &http, {}, false, false, false, "broker_http_unsupported"},
        {"no transport, server access", &http, {}, false, true, false, "broker_transport_profile_mismatch"},
        {"profile present but transport member missing", &http, good, false, false, false, "broker_http_unsupported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(brokerTransportProfileReason(*c.endpoint, c.profile, c.hasTransport, c.serverAccess, c.bootstrapOnly),
                  c.reason);
    }
}

TEST(BrokerVersionProbe, PlainHttpNeedsAnAdministratorAndAProfile) {
    FakeBrokerHttp fake;
    auto notAdmin = [] { return false; };
    auto admin = [] { return true; };
    EXPECT_EQ(errorOf([&] { probeBrokerVersion(u"http://broker.example:8080", u"http://broker.example:8080",
                                               fake.access(), notAdmin); }),
              "Administrator approval is required to change machine settings");
    EXPECT_TRUE(fake.requests.empty()) << "refused before any network activity";
    EXPECT_EQ(errorOf([&] { probeBrokerVersion(u"http://broker.example:8080", u"", fake.access(), admin); }),
              "http_consent_required");

    fake.responses.push_back(answer(200, healthBody(kHttpProfile)));
    EXPECT_EQ(probeBrokerVersion(u"http://broker.example:8080", u"http://broker.example:8080", fake.access(), admin),
              "2.4.0");
    ASSERT_EQ(fake.requests.size(), 1u);
    EXPECT_FALSE(fake.requests[0].secure);

    fake.responses.push_back(answer(200, healthBody()));
    EXPECT_EQ(errorOf([&] { probeBrokerVersion(u"http://broker.example:8080", u"http://broker.example:8080",
                                               fake.access(), admin); }),
              "broker_http_unsupported");

    fake.responses.push_back(answer(200, healthBody()));
    EXPECT_EQ(probeBrokerVersion(u"https://broker.example", u"", fake.access(), notAdmin), "2.4.0");
    fake.responses.push_back(answer(200, "{\"service\":\"zorvane-broker\",\"status\":\"ok\",\"authentication\":"
                                   "\"id-password\",\"media\":\"relay-v1\",\"version\":7}"));
    EXPECT_EQ(probeBrokerVersion(u"https://broker.example", u"", fake.access(), notAdmin), "");
}

TEST(BrokerPost, SendsJsonAndReturnsDocument) {
    FakeBrokerHttp fake;
    fake.responses.push_back(answer(201, "{\"ok\":true}"));
    BrokerEndpoint endpoint(u"https://broker.example", u"");
    Json reply = postBrokerJson(endpoint, u"/api/v1/hosts/enroll", "{\"a\":1}", u"Content-Type: application/json\r\n",
                                fake.access());
    EXPECT_TRUE(jsonBool(&jsonMember(&reply, "ok"), false));
    ASSERT_EQ(fake.requests.size(), 1u);
    EXPECT_EQ(fake.requests[0].verb, u"POST");
    EXPECT_EQ(fake.requests[0].path, u"/api/v1/hosts/enroll");
    EXPECT_EQ(fake.requests[0].body, "{\"a\":1}");
    EXPECT_EQ(fake.requests[0].headers, u"Content-Type: application/json\r\n");
    EXPECT_TRUE(fake.requests[0].redirectsDisabled);
    EXPECT_TRUE(fake.requests[0].secure);
    EXPECT_EQ(fake.openHandles(), 0);
}

TEST(BrokerPost, PlainHttpProbesHealthFirst) {
    FakeBrokerHttp fake;
    BrokerEndpoint endpoint(u"http://broker.example:8080", u"http://broker.example:8080");
    fake.responses.push_back(answer(200, healthBody()));
    EXPECT_EQ(errorOf([&] { postBrokerJson(endpoint, u"/x", "{}", u"", fake.access()); }), "broker_http_unsupported");
    ASSERT_EQ(fake.requests.size(), 1u) << "nothing posted after a failed probe";
    fake.requests.clear();
    fake.responses.push_back(answer(200, healthBody(kHttpProfile)));
    fake.responses.push_back(answer(200, "{}"));
    postBrokerJson(endpoint, u"/x", "{}", u"", fake.access());
    ASSERT_EQ(fake.requests.size(), 2u);
    EXPECT_EQ(fake.requests[0].path, u"/healthz");
    EXPECT_EQ(fake.requests[1].path, u"/x");
}

TEST(BrokerPost, RefusalsAndBounds) {
    const std::string code80(80, 'a');
    struct Case {
        const char* name;
        FakeHttpResponse response;
        const char* error;
        int status;
        std::string code;
    } cases[] = {
        {"conflict with code", answer(409, "{\"error\":{\"code\":\"code_used\"}}"), "Enrollment HTTP 409: code_used", 409,
         "code_used"},
        {"upper case code", answer(409, "{\"error\":{\"code\":\"Code_Used\"}}"), "Enrollment HTTP 409", 409, ""},
        {"code of 80", answer(400, "{\"error\":{\"code\":\"" + code80 + "\"}}"), nullptr, 400, code80},
        {"code of 81", answer(400, "{\"error\":{\"code\":\"" + code80 + "b\"}}"), "Enrollment HTTP 400", 400, ""},
        {"code with dash", answer(400, "{\"error\":{\"code\":\"a-b\"}}"), "Enrollment HTTP 400", 400, ""},
        {"string error", answer(403, "{\"error\":\"forbidden\"}"), "Enrollment HTTP 403", 403, ""},
        {"not json", answer(502, "bad gateway"), "Enrollment HTTP 502", 502, ""},
        {"redirect", answer(302, ""), "Enrollment HTTP 302", 302, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBrokerHttp fake;
        fake.responses.push_back(c.response);
        BrokerEndpoint endpoint(u"https://broker.example", u"");
        try {
            postBrokerJson(endpoint, u"/x", "{}", u"", fake.access());
            ADD_FAILURE() << "no error";
        } catch (const BrokerHttpError& e) {
            EXPECT_EQ(e.status, c.status);
            EXPECT_EQ(e.code, c.code);
            if (c.error != nullptr) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
}

TEST(BrokerPost, StepFailuresNameTheStep) {
    std::string limit = "{\"a\":\"" + std::string(65536 - 8, 'x') + "\"}";
    ASSERT_EQ(limit.size(), 65536u);
    struct Case {
        const char* name;
        FakeHttpResponse response;
        const char* error;
    } cases[] = {
        {"send", failing(&FakeHttpResponse::sendError, 12029), "Send HTTPS enrollment (Windows 12029)"},
        {"receive", failing(&FakeHttpResponse::receiveError, 12002), "Receive HTTPS enrollment (Windows 12002)"},
        {"status", failing(&FakeHttpResponse::statusError, 12019), "Read HTTPS status (Windows 12019)"},
        {"body size", failing(&FakeHttpResponse::readError, 12030), "Read HTTPS body size (Windows 12030)"},
        {"redirects", failing(&FakeHttpResponse::redirectError, 87), "Disable HTTPS redirects (Windows 87)"},
        {"at the bound", answer(200, limit, 8192), ""},
        {"over the bound", answer(200, limit + " ", 8192), "Enrollment response exceeds bounds"},
        {"over the bound, refused", answer(400, limit + " ", 4096),
         "Enrollment response exceeds bounds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBrokerHttp fake;
        fake.responses.push_back(c.response);
        BrokerEndpoint endpoint(u"https://broker.example", u"");
        EXPECT_EQ(errorOf([&] { postBrokerJson(endpoint, u"/x", "{}", u"", fake.access()); }), c.error);
        EXPECT_EQ(fake.openHandles(), 0);
    }
}


// A reply with the host token, however the table hands it over: no block given back on the way
// holds the token (the reply as it grows, the pieces it is read in, the parse), and the value
// returned holds it until its caller wipes it. Served from static storage by a table that copies
// nothing, so that every block the watch sees is the reader's; the token comes first, so that
// every block that grows after it would hold it.
TEST(BrokerPost, AReplyWithAHostTokenLeavesNoCopyInFreedMemory) {
    static const char kToken[] = "Reply-Marker-73c1e0-TokenTokenTokenToken_-";
    static char reply[40000];
    struct Case {
        const char* name;
        std::size_t padding;
        std::size_t piece;
    };
    const Case cases[] = {
        {"one piece", 0, 65536},
        {"pieces of one byte", 0, 1},
        {"a long reply in pieces of 1000 bytes", 30000, 1000},
        {"a long reply in pieces of 8192 bytes", 30000, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int length = std::snprintf(reply, sizeof reply, "{\"hostToken\":\"%s\",\"hostId\":\"host-1\",\"padding\":\"%*s\"}",
                                   kToken, static_cast<int>(c.padding), "");
        ASSERT_GT(length, 0);
        struct Served {
            std::size_t at = 0;
        };
        BrokerHttpAccess access;
        access.openSession = [](const HttpSessionOptions&, std::uint32_t& error) -> HttpHandle {
            error = 0;
            return std::make_shared<int>(0);
        };
        access.connect = [](const HttpHandle&, std::u16string_view, std::uint16_t, std::uint32_t& error) -> HttpHandle {
            error = 0;
            return std::make_shared<int>(1);
        };
        access.openRequest = [](const HttpHandle&, std::u16string_view, std::u16string_view, bool,
                                std::uint32_t& error) -> HttpHandle {
            error = 0;
            return std::make_shared<Served>();
        };
        access.disableRedirects = [](const HttpHandle&) { return 0u; };
        access.send = [](const HttpHandle&, std::u16string_view, std::string_view) { return 0u; };
        access.receiveResponse = [](const HttpHandle&) { return 0u; };
        access.queryStatus = [](const HttpHandle&, std::uint32_t& status) {
            status = 200;
            return 0u;
        };
        const std::size_t total = static_cast<std::size_t>(length);
        const std::size_t piece = c.piece;
        access.queryDataAvailable = [total, piece](const HttpHandle& handle, std::uint32_t& available) {
            const Served& served = *static_cast<Served*>(handle.get());
            available = static_cast<std::uint32_t>(std::min(piece, total - served.at));
            return 0u;
        };
        access.readData = [total, piece](const HttpHandle& handle, char* buffer, std::uint32_t size,
                                         std::uint32_t& read) {
            Served& served = *static_cast<Served*>(handle.get());
            const std::size_t n = std::min<std::size_t>({size, piece, total - served.at});
            std::memcpy(buffer, reply + served.at, n);
            served.at += n;
            read = static_cast<std::uint32_t>(n);
            return 0u;
        };
        const BrokerEndpoint endpoint(u"https://broker.example", u"");
        const testing::ReleasedBlockWatch watch({std::string_view(kToken + 7, 24)});
        Json document = postBrokerJson(endpoint, u"/api/v1/hosts/enroll", "{}", u"", access);
        const Json& token = jsonMember(&document, "hostToken");
        EXPECT_TRUE(token.isString() && std::get<std::string>(token) == kToken);
        wipeJsonStrings(&document);
        document = Json();
        EXPECT_EQ(watch.hits(), 0);
    }
}

}  // namespace
}  // namespace host
