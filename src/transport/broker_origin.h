// The broker's address. Every part of the host that talks to the broker starts from one
// configured origin text and turns it into a BrokerEndpoint by the fixed rules here: only a bare
// origin (scheme, host, optional port, optional single "/") is accepted, it is normalised so that
// two spellings of one broker compare equal, and plain HTTP needs the same origin given again as
// explicit consent. Also the checks that a relay URL handed out by the broker points back at it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace host {

inline constexpr std::size_t kMaxBrokerOriginLength = 512;

struct BrokerOrigin {
    std::string scheme;  // "http" or "https"
    std::string host;    // lower-case DNS name (trailing dot kept), dotted IPv4, or canonical IPv6
    std::string origin;  // scheme "://" host [":" port], port only when not the default
    std::uint16_t port = 0;
};

// Every violation throws std::runtime_error("invalid_broker_origin").
BrokerOrigin parseBrokerOrigin(std::string_view text);

// The platform calls behind the IDN step: the host range of a URL (WinHttpCrackUrl) and the
// ASCII form of a host (IdnToAscii with STD3 rules). Both give nothing on failure.
struct UrlAsciiAccess {
    std::function<std::optional<std::pair<std::size_t, std::size_t>>(std::u16string_view url)> crackHost;
    std::function<std::optional<std::u16string>(std::u16string_view host)> idnToAscii;
};
UrlAsciiAccess windowsUrlAsciiAccess();
UrlAsciiAccess linuxUrlAsciiAccess();
UrlAsciiAccess platformUrlAsciiAccess();

// Origin text to UTF-8 with an internationalised host turned to ASCII; characters outside the
// host are left for the origin rules to refuse. Throws "invalid_broker_origin".
std::string urlToAscii(std::u16string_view origin, const UrlAsciiAccess& access);
std::string urlToAscii(std::u16string_view origin);

// A validated broker address; a plain value.
struct BrokerEndpoint {
    // Throws "invalid_broker_origin" or "http_consent_required". An http origin needs a consent
    // naming the same origin; an https origin ignores the consent (beyond its length).
    BrokerEndpoint(std::u16string_view origin, std::u16string_view consentOrigin);
    BrokerEndpoint(std::u16string_view origin, std::u16string_view consentOrigin,
                   const UrlAsciiAccess& access);

    std::string scheme;
    std::string host;
    std::string origin;
    std::uint16_t port = 0;
    std::u16string originW;
    std::u16string hostW;           // the server name given to the connection
    std::u16string consentOriginW;  // originW for http, empty for https
};

// Exactly 43 characters of the unpadded base64url alphabet.
bool isHostTokenText(std::string_view text);

// True when `url` is a ws(s) URL of exactly this broker whose path equals `path` (no query, no
// fragment). Never throws.
bool isBrokerRelayUrl(const BrokerEndpoint& endpoint, std::string_view url, std::string_view path);

// The same for any broker: the endpoint is taken from the URL's own authority. Never throws.
bool isRelayUrlWithPath(std::string_view url, std::string_view path);

}  // namespace host
