#include "transport/broker_origin.h"

#include <stdexcept>

#include "foundation/text/text.h"

namespace host {
namespace {

[[noreturn]] void invalidOrigin() { throw std::runtime_error("invalid_broker_origin"); }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::uint16_t parsePort(std::string_view text) {
    if (text.empty()) invalidOrigin();
    std::uint32_t value = 0;
    for (char c : text) {
        if (!isDigit(c)) invalidOrigin();
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) invalidOrigin();
    }
    if (value == 0) invalidOrigin();
    return static_cast<std::uint16_t>(value);
}

// One label of a DNS name or IPv4 address: 1-63 of a-z, 0-9, "-", not starting or ending in "-".
bool isValidLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '-')) return false;
    }
    return true;
}

bool isIpv4Octet(std::string_view label) {
    if (label.empty() || label.size() > 3) return false;
    for (char c : label) {
        if (!isDigit(c)) return false;
    }
    if (label.size() > 1 && label.front() == '0') return false;
    int value = 0;
    for (char c : label) value = value * 10 + (c - '0');
    return value <= 255;
}

// Host of a non-bracketed authority; returns the text to store.
std::string checkNameHost(std::string host) {
    if (host.empty() || host.size() > 253) invalidOrigin();
    std::string_view name = host;
    bool trailingDot = name.back() == '.';
    if (trailingDot) name.remove_suffix(1);
    std::size_t lastDot = name.rfind('.');
    std::string_view lastLabel = lastDot == std::string_view::npos ? name : name.substr(lastDot + 1);
    bool allDigits = !lastLabel.empty();
    for (char c : lastLabel) allDigits = allDigits && isDigit(c);
    bool ipv4 = allDigits || lastLabel.rfind("0x", 0) == 0;

    int labels = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = name.find('.', start);
        std::string_view label =
            name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!isValidLabel(label)) invalidOrigin();
        if (ipv4 && !isIpv4Octet(label)) invalidOrigin();
        ++labels;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (ipv4) {
        if (labels != 4) invalidOrigin();
        return std::string(name);
    }
    return host;
}

}  // namespace

BrokerOrigin parseBrokerOrigin(std::string_view text) {
    if (text.empty() || text.size() > kMaxBrokerOriginLength) invalidOrigin();
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E) invalidOrigin();
        if (c == '\\' || c == '@' || c == '?' || c == '#' || c == '%') invalidOrigin();
    }
    if (text.size() < 3) invalidOrigin();
    std::size_t separator = text.find("://");
    if (separator == std::string_view::npos) invalidOrigin();

    BrokerOrigin result;
    result.scheme = lowerAscii(text.substr(0, separator));
    if (result.scheme != "http" && result.scheme != "https") invalidOrigin();
    const std::uint16_t defaultPort = result.scheme == "https" ? 443 : 80;

    std::string_view authority = text.substr(separator + 3);
    std::size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
        if (authority.substr(slash) != "/") invalidOrigin();
        authority = authority.substr(0, slash);
    }
    if (authority.empty()) invalidOrigin();

    std::optional<std::string_view> portText;
    bool ipv6 = false;
    if (authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) invalidOrigin();
        result.host = normalizeIpv6Text(authority.substr(1, close - 1));
        ipv6 = true;
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':' || rest.size() < 2) invalidOrigin();
            portText = rest.substr(1);
        }
    } else {
        std::size_t colon = authority.find(':');
        std::string host = lowerAscii(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            std::string_view rest = authority.substr(colon + 1);
            if (rest.find(':') != std::string_view::npos || rest.empty()) invalidOrigin();
            portText = rest;
        }
        result.host = checkNameHost(std::move(host));
    }

    result.port = portText ? parsePort(*portText) : defaultPort;
    result.origin = result.scheme;
    result.origin.append("://");
    if (ipv6) result.origin.push_back('[');
    result.origin.append(result.host);
    if (ipv6) result.origin.push_back(']');
    if (result.port != defaultPort) {
        result.origin.push_back(':');
        result.origin.append(std::to_string(result.port));
    }
    return result;
}

std::string urlToAscii(std::u16string_view origin, const UrlAsciiAccess& access) {
    if (origin.size() > kMaxBrokerOriginLength) invalidOrigin();
    bool ascii = true;
    for (char16_t unit : origin) ascii = ascii && unit < 128;
    if (ascii) return std::string(origin.begin(), origin.end());

    if (!access.crackHost || !access.idnToAscii) invalidOrigin();
    auto range = access.crackHost(origin);
    if (!range || range->second == 0 || range->first > origin.size() ||
        range->second > origin.size() - range->first) {
        invalidOrigin();
    }
    auto asciiHost = access.idnToAscii(origin.substr(range->first, range->second));
    if (!asciiHost || asciiHost->empty()) invalidOrigin();
    std::u16string copy(origin);
    copy.replace(range->first, range->second, *asciiHost);
    try {
        return toUtf8(copy);
    } catch (const std::exception&) {
        invalidOrigin();
    }
}

std::string urlToAscii(std::u16string_view origin) {
    static const UrlAsciiAccess access = platformUrlAsciiAccess();
    return urlToAscii(origin, access);
}

BrokerEndpoint::BrokerEndpoint(std::u16string_view originText, std::u16string_view consentOrigin)
    : BrokerEndpoint(originText, consentOrigin, UrlAsciiAccess{}) {}

BrokerEndpoint::BrokerEndpoint(std::u16string_view originText, std::u16string_view consentOrigin,
                               const UrlAsciiAccess& access) {
    auto toAscii = [&](std::u16string_view text) {
        return access.crackHost ? urlToAscii(text, access) : urlToAscii(text);
    };
    std::string consentAscii;
    if (!consentOrigin.empty()) consentAscii = toAscii(consentOrigin);
    BrokerOrigin parsed = parseBrokerOrigin(toAscii(originText));
    if (parsed.scheme != "https") {
        if (consentOrigin.empty()) throw std::runtime_error("http_consent_required");
        if (parseBrokerOrigin(consentAscii).origin != parsed.origin) {
            throw std::runtime_error("http_consent_required");
        }
    }
    scheme = std::move(parsed.scheme);
    host = std::move(parsed.host);
    origin = std::move(parsed.origin);
    port = parsed.port;
    originW.assign(origin.begin(), origin.end());
    hostW.assign(host.begin(), host.end());
    if (scheme != "https") consentOriginW = originW;
}

bool isHostTokenText(std::string_view text) {
    if (text.size() != 43) return false;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

bool isBrokerRelayUrl(const BrokerEndpoint& endpoint, std::string_view url, std::string_view path) {
    try {
        if (path.empty() || path.front() != '/') return false;
        for (char c : path) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' ||
                      c == '_' || c == '/';
            if (!ok) return false;
        }
        if (url.size() <= 2) return false;
        std::size_t separator = url.find("://");
        if (separator == std::string_view::npos) return false;
        const bool secure = endpoint.scheme == "https";
        if (lowerAscii(url.substr(0, separator)) != (secure ? "wss" : "ws")) return false;
        std::size_t slash = url.find('/', separator + 3);
        if (slash == std::string_view::npos) return false;
        if (url.substr(slash) != path) return false;
        std::string originText = std::string(secure ? "https" : "http");
        originText.append(url.substr(separator, slash - separator));
        return parseBrokerOrigin(originText).origin == endpoint.origin;
    } catch (...) {
        return false;
    }
}

bool isRelayUrlWithPath(std::string_view url, std::string_view path) {
    try {
        for (char c : url) {
            if (static_cast<unsigned char>(c) >= 0x80) return false;
        }
        std::size_t separator = url.find("://");
        if (separator == std::string_view::npos) return false;
        std::string scheme = lowerAscii(url.substr(0, separator));
        if (scheme != "ws" && scheme != "wss") return false;
        std::size_t slash = url.find('/', separator + 3);
        if (slash == std::string_view::npos) return false;
        std::string originText = scheme == "wss" ? "https" : "http";
        originText.append(url.substr(separator, slash - separator));
        std::u16string originW(originText.begin(), originText.end());
        // An http relay origin is its own consent: the caller accepts any broker here.
        BrokerEndpoint endpoint(originW, scheme == "ws" ? std::u16string_view(originW) : u"");
        return isBrokerRelayUrl(endpoint, url, path);
    } catch (...) {
        return false;
    }
}

}  // namespace host
