/*
 * Writes numbers and process identities in one fixed text form and reads them back under strict
 * rules. The readers take a parsed JSON value and throw on the first broken rule, so a record
 * parser can call them in a row without checking results. Failures of the stream journal readers
 * meet in journalInvalid, while the decimal reader throws a text of its own. The two parse
 * functions produce the JSON value that the readers take.
 */
#include "display/journals/journal_values.h"

#include "display/journals/process_identity_record.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace host {
namespace {

// Being noreturn, it lets the readers use the checked pointer after the call and leave digit unset
// in the refusing branch.
[[noreturn]] void journalInvalid() { throw std::runtime_error("native_stream_journal_invalid"); }

}  // namespace

std::string hexUint64(std::uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    // Fills from the last digit backwards, four bits at a time: 0x1001 becomes "0000000000001001".
    // The index is signed so that the loop can end below zero.
    for (int i = 15; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = digits[value & 0xF];
        value >>= 4;
    }
    return text;
}

std::uint64_t readJournalHexUint64(const Json& value) {
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr || text->size() != 16) journalInvalid();
    std::uint64_t result = 0;
    for (char c : *text) {
        std::uint64_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint64_t>(c - 'a' + 10);
        } else {
            journalInvalid();
        }
        // Sixteen digits of four bits fill the 64 bits exactly, so no shift drops a set bit. "1f"
        // at the end adds 1, then 1 << 4 | 15 = 31.
        result = result << 4 | digit;
    }
    return result;
}

std::uint32_t readJournalInteger(const Json& value, std::uint32_t min, std::uint32_t max) {
    const auto* number = std::get_if<double>(&value);
    // The range is checked before the cast, because casting a double outside the target's range is
    // undefined.
    if (number == nullptr || !std::isfinite(*number) || std::floor(*number) != *number || *number < min ||
        *number > max) {
        journalInvalid();
    }
    return static_cast<std::uint32_t>(*number);
}

void requireMemberCount(const Json& message, std::size_t n) {
    const auto* object = std::get_if<JsonObject>(&message);
    if (object == nullptr || object->size() != n) journalInvalid();
}

void requireJournalValid(bool valid) {
    if (!valid) journalInvalid();
}

std::int32_t readJournalInt32(const Json& value) {
    const auto* number = std::get_if<double>(&value);
    if (number == nullptr || !isWholeNumberInRange(*number, -2147483648.0, 2147483647.0)) journalInvalid();
    return static_cast<std::int32_t>(*number);
}

std::string readJournalString(const Json& value) {
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr) journalInvalid();
    return *text;
}

std::int64_t readJournalDecimal(const Json& value, std::int64_t min, std::int64_t max) {
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr || text->empty() || text->size() > 20) throw std::runtime_error("native_baseline_invalid");
    std::int64_t number = 0;
    const char* end = text->data() + text->size();
    // from_chars skips no space and takes no plus sign, and stop != end refuses a tail as in
    // "12x". It does accept "007" and "-0", which only the comparison with the rewritten text
    // refuses.
    const auto [stop, error] = std::from_chars(text->data(), end, number);
    if (error != std::errc() || stop != end || number < min || number > max || journalDecimal(number) != *text) {
        throw std::runtime_error("native_baseline_invalid");
    }
    return number;
}

Json parseJournalJson(std::string_view text, std::size_t cap) {
    // With a cap of 131072, a text of 100000 bytes is parsed below, while one of 200000 is left to
    // parseControlJson and its own bound.
    if (text.size() <= kControlJsonMaxBytes || text.size() > cap) return parseControlJson(text);
    JsonCursor cursor{text, 0};
    Json value;
    parseJsonValue(cursor, value, 0);
    if (text.find_first_not_of(" \t\r\n", cursor.position) != std::string_view::npos) {
        throw std::runtime_error("Invalid control JSON");
    }
    return value;
}

Json parseStreamJournalJson(std::string_view text, std::size_t cap) {
    // Only runtime_error is translated; other exceptions, such as a failed allocation, pass
    // through.
    try {
        return parseJournalJson(text, cap);
    } catch (const std::runtime_error&) {
        journalInvalid();
    }
}

bool isSha256Hex(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool isJournalIdentifier(std::string_view text) {
    return !text.empty() && text.size() <= 128 &&
           text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._:-") ==
               std::string_view::npos;
}

bool isRootDisplayInstanceId(std::string_view id) {
    constexpr std::string_view prefix = "ROOT\\DISPLAY\\";
    // The prefix has 13 characters, so whole lengths of 17 to 21 pass.
    if (id.size() < prefix.size() + 4 || id.size() > prefix.size() + 8 || id.substr(0, prefix.size()) != prefix) {
        return false;
    }
    return id.substr(prefix.size()).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string processIdentityJson(const NativeStreamProcessIdentity& identity) {
    // The braces widen the pid to pick the unsigned overload. The creation time is a hexadecimal
    // string because JSON numbers are read as doubles, exact only up to 2^53.
    return "{\"pid\":" + journalDecimal(std::uint64_t{identity.processId}) + ",\"created\":\"" +
           hexUint64(identity.creationTime) + "\"}";
}

NativeStreamProcessIdentity readProcessIdentity(const Json& value) {
    requireMemberCount(value, 2);
    NativeStreamProcessIdentity identity;
    identity.processId = readJournalInteger(jsonMember(&value, "pid"), 1, 4294967294u);
    identity.creationTime = readJournalHexUint64(jsonMember(&value, "created"));
    return identity;
}

std::string journalDecimal(std::uint64_t value) { return std::to_string(value); }
std::string journalDecimal(std::int64_t value) { return std::to_string(value); }

}  // namespace host
