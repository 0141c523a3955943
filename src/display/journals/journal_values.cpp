#include "display/journals/journal_values.h"

#include <cmath>
#include <stdexcept>

namespace host {
namespace {

[[noreturn]] void journalInvalid() { throw std::runtime_error("native_stream_journal_invalid"); }

}  // namespace

std::string hexUint64(std::uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text(16, '0');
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
        result = result << 4 | digit;
    }
    return result;
}

std::uint32_t readJournalInteger(const Json& value, std::uint32_t min, std::uint32_t max) {
    const auto* number = std::get_if<double>(&value);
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

}  // namespace host
