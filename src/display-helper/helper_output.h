// What every ZorvaneDisplay run shares: one ASCII-only JSON object on standard output, the
// error object of a failed run, and the number rule of the command line.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace display_helper {

// The quoted JSON literal of UTF-16 text, printable ASCII only: every other unit is a \u escape
// with four lower-case digits, an unpaired surrogate becomes \ufffd.
std::string asciiJsonString(std::u16string_view text);
// The quoted literal of a UTF-8 reason code; ill-formed UTF-8 gives "display_operation_failed".
std::string errorCodeJson(std::string_view code);
// {"error":<code>} without the line end.
std::string errorObject(std::string_view code);

// The value in decimal digits, no sign, no leading zeros.
std::u16string decimalText(std::uint64_t value);

inline void requireCondition(bool flag, const char* reason) {
    if (!flag) throw std::runtime_error(reason);
}

// One or more ASCII digits and nothing else, from minimum to maximum; accumulated so that it
// never overflows. Anything else throws "invalid_resize_arguments".
std::uint32_t parseBoundedNumber(std::string_view text, std::uint32_t minimum, std::uint32_t maximum);

// The "json-test" self-test: the object of a passing run (with its line end); throws the
// failing case's code.
std::string runJsonOutputTests();

}  // namespace display_helper
