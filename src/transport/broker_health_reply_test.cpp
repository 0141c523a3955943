#include "transport/broker_health_reply.h"

#include <gtest/gtest.h>

namespace host {
namespace {

std::string errorOf(const BrokerEndpoint& endpoint, const std::string& text) {
    try {
        checkBrokerHealthReply(endpoint, parseControlJson(text));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

const std::string kFixed =
    "\"service\":\"zorvane-broker\",\"status\":\"ok\",\"authentication\":\"id-password\",\"media\":\"relay-v1\"";
const std::string kProfile =
    "\"protocol\":\"broker-transport-v1\",\"publicOrigin\":\"http://10.0.0.5:8080\",\"scheme\":\"http\","
    "\"allowInsecureHttp\":true,\"directTls\":false";

TEST(BrokerHealthReply, Table) {
    BrokerEndpoint https(u"https://broker.example", u"");
    BrokerEndpoint http(u"http://10.0.0.5:8080", u"http://10.0.0.5:8080");
    struct Case {
        const char* name;
        const BrokerEndpoint* endpoint;
        std::string reply;
        const char* error;
    } cases[] = {
        {"https minimal", &https, "{" + kFixed + "}", ""},
        {"https ignores transport and access", &https,
         "{" + kFixed + ",\"transport\":7,\"access\":{\"protocol\":\"server-access-v1\",\"bootstrapOnly\":true}}", ""},
        {"status upper case", &https,
         "{\"service\":\"zorvane-broker\",\"status\":\"OK\",\"authentication\":\"id-password\",\"media\":\"relay-v1\"}",
         "broker_incompatible"},
        {"service missing", &https, "{\"status\":\"ok\",\"authentication\":\"id-password\",\"media\":\"relay-v1\"}",
         "broker_incompatible"},
        {"media wrong type", &https,
         "{\"service\":\"zorvane-broker\",\"status\":\"ok\",\"authentication\":\"id-password\",\"media\":1}",
         "broker_incompatible"},
        {"authentication other", &https,
         "{\"service\":\"zorvane-broker\",\"status\":\"ok\",\"authentication\":\"token\",\"media\":\"relay-v1\"}",
         "broker_incompatible"},
        {"not an object", &https, "[1]", "broker_incompatible"},
        {"http with profile", &http, "{" + kFixed + ",\"transport\":{" + kProfile + "}}", ""},
        {"http profile with sixth member", &http, "{" + kFixed + ",\"transport\":{" + kProfile + ",\"x\":1}}",
         "broker_transport_profile_mismatch"},
        {"http profile with boolean as text", &http,
         "{" + kFixed +
             ",\"transport\":{\"protocol\":\"broker-transport-v1\",\"publicOrigin\":\"http://10.0.0.5:8080\","
             "\"scheme\":\"http\",\"allowInsecureHttp\":\"true\",\"directTls\":false}}",
         "broker_transport_profile_mismatch"},
        {"http profile for other origin", &http,
         "{" + kFixed +
             ",\"transport\":{\"protocol\":\"broker-transport-v1\",\"publicOrigin\":\"http://10.0.0.6:8080\","
             "\"scheme\":\"http\",\"allowInsecureHttp\":true,\"directTls\":false}}",
         "broker_origin_not_allowed"},
        {"http without transport", &http, "{" + kFixed + "}", "broker_http_unsupported"},
        {"http with null transport", &http, "{" + kFixed + ",\"transport\":null}", "broker_http_unsupported"},
        {"http server access", &http, "{" + kFixed + ",\"access\":{\"protocol\":\"server-access-v1\"}}",
         "broker_transport_profile_mismatch"},
        {"http bootstrap only", &http,
         "{" + kFixed + ",\"transport\":{" + kProfile +
             "},\"access\":{\"protocol\":\"server-access-v1\",\"bootstrapOnly\":true}}",
         "broker_setup_only"},
        {"bootstrapOnly must be boolean true", &http,
         "{" + kFixed + ",\"transport\":{" + kProfile +
             "},\"access\":{\"protocol\":\"server-access-v1\",\"bootstrapOnly\":1}}",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(*c.endpoint, c.reply), c.error);
    }
}

}  // namespace
}  // namespace host
