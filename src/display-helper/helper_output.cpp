#include "display-helper/helper_output.h"

#include "foundation/text/text.h"

namespace display_helper {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendEscape(std::string& out, char16_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(unit >> shift) & 0xF]);
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string asciiJsonString(std::u16string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit == u'"' || unit == u'\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(unit));
        } else if (unit >= 0x20 && unit <= 0x7E) {
            out.push_back(static_cast<char>(unit));
        } else if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            appendEscape(out, unit);
            appendEscape(out, text[++i]);
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            appendEscape(out, 0xFFFD);
        } else {
            appendEscape(out, unit);
        }
    }
    out.push_back('"');
    return out;
}

std::string errorCodeJson(std::string_view code) {
    static const std::string fallback = "\"display_operation_failed\"";
    if (code.empty()) return "\"\"";
    if (code.size() > 2147483647u) return fallback;
    try {
        return asciiJsonString(host::toWide(code));
    } catch (const std::exception&) {
        return fallback;
    }
}

std::string errorObject(std::string_view code) { return "{\"error\":" + errorCodeJson(code) + "}"; }

std::u16string decimalText(std::uint64_t value) {
    std::u16string digits;
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
        value /= 10;
    } while (value != 0);
    return digits;
}

std::uint32_t parseBoundedNumber(std::string_view text, std::uint32_t minimum, std::uint32_t maximum) {
    if (text.empty()) throw std::runtime_error("invalid_resize_arguments");
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') throw std::runtime_error("invalid_resize_arguments");
        if (value > maximum / 10) throw std::runtime_error("invalid_resize_arguments");
        value = value * 10;
        const std::uint32_t digit = static_cast<std::uint32_t>(c - '0');
        if (value > maximum - digit) throw std::runtime_error("invalid_resize_arguments");
        value += digit;
    }
    if (value < minimum) throw std::runtime_error("invalid_resize_arguments");
    return value;
}

std::string runJsonOutputTests() {
    const std::u16string fixture = u"Microsoft 기본 디스플레이 어댑터 \"quoted\" \\ path\n\t\U0001F600";
    const std::string escaped = asciiJsonString(fixture);
    requireCondition(escaped.find("\\uae30\\ubcf8") != std::string::npos &&
                         escaped.find("\\ud83d\\ude00") != std::string::npos,
                     "json_unicode_escape_test_failed");
    requireCondition(escaped.find("\\\"quoted\\\"") != std::string::npos &&
                         escaped.find("\\\\ path\\u000a\\u0009") != std::string::npos,
                     "json_delimiter_escape_test_failed");
    for (const char c : escaped) {
        requireCondition(c >= 0x20 && c <= 0x7E, "json_ascii_output_test_failed");
    }
    const char16_t unpaired[] = {0xD800, 0x0041, 0xDC00};
    requireCondition(asciiJsonString(std::u16string_view(unpaired, 3)) == "\"\\ufffdA\\ufffd\"",
                     "json_unpaired_surrogate_test_failed");
    std::u16string controls;
    for (char16_t unit = 0; unit < 0x20; ++unit) controls.push_back(unit);
    const std::string controlText = asciiJsonString(controls);
    requireCondition(controlText.size() == 194 && controlText.find("\\u0000") != std::string::npos &&
                         controlText.find("\\u001f") != std::string::npos,
                     "json_control_escape_test_failed");
    requireCondition(errorCodeJson(host::toUtf8(fixture)) == escaped, "json_utf8_error_escape_test_failed");
    requireCondition(errorCodeJson(std::string_view("\xFF", 1)) == "\"display_operation_failed\"",
                     "json_invalid_utf8_test_failed");
    return "{\"jsonOutputTestsPassed\":true,\"asciiEscapedUnicode\":true,\"invalidSurrogateReplacement\":true,"
           "\"fixture\":" + escaped + ",\"operatingSystemChanged\":false,\"virtualDisplayRuntimeTest\":false}\n";
}

}  // namespace display_helper
