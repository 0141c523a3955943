#include "transport/broker_origin.h"
#include "foundation/platform/error_testing.h"
#include "foundation/platform/program_runner_testing.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace host {
namespace {

std::u16string widen(std::string_view text) { return std::u16string(text.begin(), text.end()); }

TEST(BrokerOrigin, ParsesAndNormalises) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        std::uint16_t port;
        const char* origin;
    } cases[] = {
        {"https://broker.example", "https", "broker.example", 443, "https://broker.example"},
        {"HTTPS://BROKER.Example:443/", "https", "broker.example", 443, "https://broker.example"},
        {"https://broker.example/", "https", "broker.example", 443, "https://broker.example"},
        {"https://broker.example:8443", "https", "broker.example", 8443, "https://broker.example:8443"},
        {"https://broker.example:0080", "https", "broker.example", 80, "https://broker.example:80"},
        {"http://broker.example:80", "http", "broker.example", 80, "http://broker.example"},
        {"http://10.0.0.5:8080", "http", "10.0.0.5", 8080, "http://10.0.0.5:8080"},
        {"https://10.0.0.5.", "https", "10.0.0.5", 443, "https://10.0.0.5"},
        {"https://broker.example.", "https", "broker.example.", 443, "https://broker.example."},
        {"https://a-b.example:65535", "https", "a-b.example", 65535, "https://a-b.example:65535"},
        {"https://localhost", "https", "localhost", 443, "https://localhost"},
        {"https://[::1]:8443", "https", "::1", 8443, "https://[::1]:8443"},
        {"https://[0:0:0:0:0:0:0:1]:8443", "https", "::1", 8443, "https://[::1]:8443"},
        {"https://[::ffff:10.1.2.3]", "https", "::ffff:a01:203", 443, "https://[::ffff:a01:203]"},
        {"https://[0000:0000::ABCD]", "https", "::abcd", 443, "https://[::abcd]"},
        {"https://[::]", "https", "::", 443, "https://[::]"},
        {"https://[2001:DB8::1]:443/", "https", "2001:db8::1", 443, "https://[2001:db8::1]"},
        {"https://[1:0:2:3:4:5:6:7]", "https", "1:0:2:3:4:5:6:7", 443, "https://[1:0:2:3:4:5:6:7]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        BrokerOrigin parsed = parseBrokerOrigin(c.text);
        EXPECT_EQ(parsed.scheme, c.scheme);
        EXPECT_EQ(parsed.host, c.host);
        EXPECT_EQ(parsed.port, c.port);
        EXPECT_EQ(parsed.origin, c.origin);
    }
}

TEST(BrokerOrigin, RefusesEverythingButABareOrigin) {
    const std::string longLabel(64, 'a');
    const std::string longName = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                 std::string(62, 'd');  // 254 bytes
    const char* cases[] = {
        "",
        "ht",
        "broker.example",
        "ftp://broker.example",
        "https://",
        "https:///",
        "https://broker.example/api",
        "https://broker.example//",
        "https://user@broker.example",
        "https://user:pw@broker.example",
        "https://broker.example?x=1",
        "https://broker.example#frag",
        "https://broker%2eexample",
        "https://broker .example",
        "https://broker.example\\",
        "https://broker.example:",
        "https://broker.example:0",
        "https://broker.example:65536",
        "https://broker.example:99999999999",
        "https://broker.example:-1",
        "https://broker.example:8a",
        "https://broker.example:80:80",
        "https://-broker.example",
        "https://broker-.example",
        "https://broker..example",
        "https://.broker.example",
        "https://broker.example..",
        "https://bro_ker.example",
        "https://10.0.0.05",
        "https://256.1.1.1",
        "https://1.2.3",
        "https://1.2.3.4.5",
        "https://0x7f.0.0.1",
        "https://example.123",
        "https://[::1",
        "https://[::1]x",
        "https://[::1]:",
        "https://[::1]8443",
        "https://[12345::1]",
        "https://[g::1]",
        "https://[:1::2]",
        "https://[1:2::3:]",
        "https://[1::2::3]",
        "https://[1:2:3:4:5:6:7:8:9]",
        "https://[1:2:3:4::5:6:7:8]",
        "https://[::1.2.3.04]",
        "https://[::1.2.3.1234]",
        "https://[::1.2.3]",
        "https://[::1.2.3.4.5]",
        "https://[::1.2.3.256]",
        "https://[::1.2.3.4:5]",
        "https://[1.2.3.4::]",
        "https://[]",
        ("https://br\xc3\xbc" "cher.example"),
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(errorOf([&] { parseBrokerOrigin(text); }), "invalid_broker_origin");
    }
    EXPECT_EQ(errorOf([&] { parseBrokerOrigin("https://" + longLabel + ".example"); }), "invalid_broker_origin");
    EXPECT_EQ(errorOf([&] { parseBrokerOrigin("https://" + longName); }), "invalid_broker_origin");
    EXPECT_EQ(errorOf([&] { parseBrokerOrigin("https://" + longName.substr(1)); }), "");
    EXPECT_EQ(errorOf([&] { parseBrokerOrigin("https://" + std::string(505, 'a')); }), "invalid_broker_origin");
}

TEST(BrokerOrigin, TrailingDotNamesDifferentOrigin) {
    EXPECT_NE(parseBrokerOrigin("https://broker.example.").origin, parseBrokerOrigin("https://broker.example").origin);
    EXPECT_EQ(parseBrokerOrigin("https://10.0.0.5.").origin, parseBrokerOrigin("https://10.0.0.5").origin);
}

TEST(BrokerOrigin, InternationalHostBecomesAscii) {
    if (runningUnderWine()) {
        GTEST_SKIP() << "Wine's IdnToAscii refuses dotted names under IDN_USE_STD3_ASCII_RULES";
    }
    EXPECT_EQ(urlToAscii(u"https://b\u00fccher.example"), "https://xn--bcher-kva.example");
    EXPECT_EQ(urlToAscii(u"https://B\u00dcCHER.example:8443/"), "https://xn--bcher-kva.example:8443/");
    BrokerEndpoint endpoint(u"https://b\u00fccher.example", u"");
    EXPECT_EQ(endpoint.origin, "https://xn--bcher-kva.example");
    EXPECT_EQ(endpoint.hostW, u"xn--bcher-kva.example");
    // Outside the host a non-ASCII character survives the conversion and is refused.
    EXPECT_EQ(errorOf([] { BrokerEndpoint(u"https://b\u00fccher.example/\u00e9", u""); }), "invalid_broker_origin");
    EXPECT_EQ(errorOf([] { BrokerEndpoint(u"https://broker.example/\u00e9", u""); }), "invalid_broker_origin");
    EXPECT_EQ(errorOf([] { urlToAscii(std::u16string(513, u'a')); }), "invalid_broker_origin");
}

TEST(BrokerOrigin, IdnStepUsesCrackedHostRange) {
    UrlAsciiAccess fake;
    std::u16string seenHost;
    fake.crackHost = [](std::u16string_view) { return std::make_optional(std::make_pair<std::size_t, std::size_t>(8, 2)); };
    fake.idnToAscii = [&](std::u16string_view host) {
        seenHost = host;
        return std::make_optional<std::u16string>(u"xn--abc");
    };
    EXPECT_EQ(urlToAscii(u"https://\u00e9\u00e9.example", fake), "https://xn--abc.example");
    EXPECT_EQ(seenHost, u"\u00e9\u00e9");
    fake.idnToAscii = [](std::u16string_view) { return std::optional<std::u16string>(); };
    EXPECT_EQ(errorOf([&] { urlToAscii(u"https://\u00e9\u00e9.example", fake); }), "invalid_broker_origin");
    fake.crackHost = [](std::u16string_view) { return std::optional<std::pair<std::size_t, std::size_t>>(); };
    EXPECT_EQ(errorOf([&] { urlToAscii(u"https://\u00e9\u00e9.example", fake); }), "invalid_broker_origin");
}

TEST(BrokerEndpointConsent, HttpNeedsMatchingConsent) {
    struct Case {
        const char* origin;
        const char* consent;
        const char* error;
        const char* normalised;
        bool consentStored;
    } cases[] = {
        {"https://broker.example", "", "", "https://broker.example", false},
        {"https://broker.example", "not an origin", "", "https://broker.example", false},
        {"http://broker.example", "", "http_consent_required", "", false},
        {"http://broker.example", "http://other.example", "http_consent_required", "", false},
        {"http://broker.example", "https://broker.example", "http_consent_required", "", false},
        {"http://broker.example", "http://broker.example:8080", "http_consent_required", "", false},
        {"HTTP://Broker.Example:80", "http://broker.example/", "", "http://broker.example", true},
        {"http://broker.example", "http://broker.example/api", "invalid_broker_origin", "", false},
        {"http://10.0.0.5:8080", "http://10.0.0.5:8080", "", "http://10.0.0.5:8080", true},
        {"https://broker.example/x", "", "invalid_broker_origin", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.origin) + " / " + c.consent);
        std::string error = errorOf([&] { BrokerEndpoint(widen(c.origin), widen(c.consent)); });
        EXPECT_EQ(error, c.error);
        if (error.empty()) {
            BrokerEndpoint endpoint(widen(c.origin), widen(c.consent));
            EXPECT_EQ(endpoint.origin, c.normalised);
            EXPECT_EQ(endpoint.originW, widen(c.normalised));
            EXPECT_EQ(endpoint.consentOriginW, c.consentStored ? widen(c.normalised) : u"");
        }
    }
    // The consent is converted even for https, so an overlong one fails.
    EXPECT_EQ(errorOf([] { BrokerEndpoint(u"https://broker.example", std::u16string(513, u'a')); }),
              "invalid_broker_origin");
}

TEST(HostToken, FortyThreeBase64UrlCharacters) {
    const std::string good = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
    ASSERT_EQ(good.size(), 43u);
    EXPECT_TRUE(isHostTokenText(good));
    EXPECT_FALSE(isHostTokenText(good.substr(1)));
    EXPECT_FALSE(isHostTokenText(good + "A"));
    auto withFirst = [&](char c) {
        std::string token = good;
        token[0] = c;
        return token;
    };
    EXPECT_FALSE(isHostTokenText(withFirst('+')));
    EXPECT_FALSE(isHostTokenText(withFirst('/')));
    EXPECT_FALSE(isHostTokenText(withFirst('=')));
    EXPECT_FALSE(isHostTokenText(good.substr(1) + "="));
    EXPECT_FALSE(isHostTokenText(""));
}

TEST(RelayUrl, MustPointBackAtTheBroker) {
    BrokerEndpoint https(u"https://broker.example", u"");
    BrokerEndpoint http(u"http://broker.example:8080", u"http://broker.example:8080");
    const std::string path = "/api/v1/hosts/sessions/abc/track";
    struct Case {
        const BrokerEndpoint* endpoint;
        std::string url;
        std::string path;
        bool ok;
    } cases[] = {
        {&https, "wss://broker.example" + path, path, true},
        {&https, "WSS://BROKER.example:443" + path, path, true},
        {&https, "ws://broker.example" + path, path, false},
        {&https, "wss://other.example" + path, path, false},
        {&https, "wss://broker.example:8443" + path, path, false},
        {&https, "wss://broker.example" + path + "?x=1", path, false},
        {&https, "wss://broker.example" + path + "#f", path, false},
        {&https, "wss://user@broker.example" + path, path, false},
        {&https, "wss://broker.example", path, false},
        {&https, "wss://broker.example" + path, "", false},
        {&https, "wss://broker.example/a?b", "/a?b", false},
        {&http, "ws://broker.example:8080" + path, path, true},
        {&http, "wss://broker.example:8080" + path, path, false},
        {&http, "ws://broker.example" + path, path, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(isBrokerRelayUrl(*c.endpoint, c.url, c.path), c.ok);
    }
}

TEST(RelayUrl, AnyBrokerWithPath) {
    EXPECT_TRUE(isRelayUrlWithPath("wss://relay.example/x/y", "/x/y"));
    EXPECT_TRUE(isRelayUrlWithPath("ws://10.0.0.5:8080/x", "/x"));
    EXPECT_FALSE(isRelayUrlWithPath("https://relay.example/x", "/x"));
    EXPECT_FALSE(isRelayUrlWithPath("wss://relay.example/x?y", "/x"));
    EXPECT_FALSE(isRelayUrlWithPath("wss://relay.example", "/x"));
    EXPECT_FALSE(isRelayUrlWithPath("wss://r\xc3\xa9lay.example/x", "/x"));
    EXPECT_FALSE(isRelayUrlWithPath("", "/x"));
}

}  // namespace
}  // namespace host
