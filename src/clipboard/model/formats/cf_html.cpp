#include "clipboard/model/formats/cf_html.h"

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "clipboard/model/formats/html_sanitizer.h"

namespace host::clipboard {
namespace {

[[noreturn]] void invalid() { throw std::runtime_error("clipboard_html_invalid"); }

// An offset value: 1..11 bytes, an optional '-' (not alone), then digits only.
std::int64_t offsetValue(std::string_view value) {
    if (value.empty() || value.size() > 11) invalid();
    const bool negative = value[0] == '-';
    const std::string_view digits = negative ? value.substr(1) : value;
    if (digits.empty()) invalid();
    std::int64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') invalid();
        n = n * 10 + (c - '0');
    }
    return negative ? -n : n;
}

}  // namespace

bool isWellFormedUtf8(std::string_view text) {
    std::size_t p = 0;
    const std::size_t n = text.size();
    while (p < n) {
        const auto b = static_cast<unsigned char>(text[p]);
        if (b < 0x80) {
            ++p;
            continue;
        }
        std::size_t length;
        char32_t cp;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (p + length > n) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(text[p + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        p += length;
    }
    return true;
}

CfHtmlOffsets parseCfHtml(std::string_view document) {
    if (document.empty() || document.size() > kMaxCfHtmlBytes) invalid();
    if (document.find('\0') != std::string_view::npos || !isWellFormedUtf8(document)) invalid();

    bool version = false;
    // StartHTML, EndHTML, StartFragment, EndFragment, StartSelection, EndSelection.
    std::optional<std::int64_t> values[6];
    static constexpr std::string_view kKeys[6] = {"StartHTML",     "EndHTML",        "StartFragment",
                                                  "EndFragment",   "StartSelection", "EndSelection"};
    std::size_t at = 0;
    std::size_t headerEnd = document.size();
    for (int line = 0;; ++line) {
        if (line == 16) {
            headerEnd = at;
            break;
        }
        if (at >= document.size()) {
            headerEnd = document.size();
            break;
        }
        std::size_t end = document.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = document.size();
        const std::string_view text = document.substr(at, end - at);
        const std::size_t colon = text.find(':');
        if (text.empty() || colon == std::string_view::npos || colon == 0 || colon > 20) {
            headerEnd = at;
            break;
        }
        const std::string_view key = text.substr(0, colon);
        const std::string_view value = text.substr(colon + 1);
        if (key == "Version") {
            if (value.empty() || value.size() > 8) invalid();
            for (char c : value)
                if (!((c >= '0' && c <= '9') || c == '.')) invalid();
            version = true;
        } else {
            for (int k = 0; k < 6; ++k) {
                if (key != kKeys[k]) continue;
                if (values[k]) invalid();
                values[k] = offsetValue(value);
            }
        }
        at = end;
        if (at < document.size() && document[at] == '\r') ++at;
        if (at < document.size() && document[at] == '\n') ++at;
    }
    if (!version || !values[0] || !values[1] || !values[2] || !values[3]) invalid();
    const std::int64_t h = static_cast<std::int64_t>(headerEnd);
    const std::int64_t length = static_cast<std::int64_t>(document.size());
    const CfHtmlOffsets o{*values[0], *values[1], *values[2], *values[3]};
    if (!(h <= o.startHtml && o.startHtml <= o.endHtml && o.endHtml <= length)) invalid();
    if (!(o.startHtml <= o.startFragment && o.startFragment <= o.endFragment && o.endFragment <= o.endHtml)) invalid();
    if (values[4].has_value() != values[5].has_value()) invalid();
    if (values[4] && !(*values[4] == -1 && *values[5] == -1)) {
        if (!(o.startHtml <= *values[4] && *values[4] <= *values[5] && *values[5] <= o.endHtml)) invalid();
    }
    return o;
}

std::string sanitizedCfHtmlFragment(std::string_view document) {
    const CfHtmlOffsets o = parseCfHtml(document);
    const std::string_view fragment =
        document.substr(static_cast<std::size_t>(o.startFragment), static_cast<std::size_t>(o.endFragment - o.startFragment));
    if (!fragment.empty() && !isWellFormedUtf8(fragment)) invalid();
    return sanitizeHtml(fragment);
}

std::size_t cfHtmlDocumentBytes(std::size_t fragmentBytes) {
    const std::size_t markers = sizeof kCfHtmlPrefix - 1 + sizeof kCfHtmlSuffix - 1;
    if (fragmentBytes > kMaxCfHtmlBytes - kCfHtmlHeaderBytes - markers) invalid();
    return kCfHtmlHeaderBytes + markers + fragmentBytes;
}

void writeCfHtmlDocument(std::string_view fragment, std::uint8_t* out) {
    const std::size_t n = fragment.size();
    const std::size_t prefix = sizeof kCfHtmlPrefix - 1;
    const std::size_t suffix = sizeof kCfHtmlSuffix - 1;
    const std::size_t total = cfHtmlDocumentBytes(n);
    auto ten = [](std::size_t v) {
        std::string digits(10, '0');
        for (int i = 9; i >= 0 && v != 0; --i, v /= 10) digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
        return digits;
    };
    const std::string header = "Version:0.9\r\nStartHTML:" + ten(kCfHtmlHeaderBytes) + "\r\nEndHTML:" + ten(total) +
                               "\r\nStartFragment:" + ten(kCfHtmlHeaderBytes + prefix) +
                               "\r\nEndFragment:" + ten(kCfHtmlHeaderBytes + prefix + n) + "\r\n";
    if (header.size() != kCfHtmlHeaderBytes) invalid();
    auto put = [&out](const char* data, std::size_t size) {
        if (size != 0) std::memcpy(out, data, size);
        out += size;
    };
    put(header.data(), header.size());
    put(kCfHtmlPrefix, prefix);
    put(fragment.data(), n);
    put(kCfHtmlSuffix, suffix);
}

std::vector<std::uint8_t> buildCfHtml(std::string_view document) {
    const std::string clean = sanitizedCfHtmlFragment(document);
    std::vector<std::uint8_t> out(cfHtmlDocumentBytes(clean.size()));
    writeCfHtmlDocument(clean, out.data());
    return out;
}

}  // namespace host::clipboard
