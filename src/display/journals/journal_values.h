// Strict readers and writers of the values native display journals and records are made of;
// worker messages reuse them where a value must be exact.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/text/json.h"

namespace host {

// 16 lower-case hexadecimal digits, zero-padded, most significant first.
std::string hexUint64(std::uint64_t value);

// A JSON string of exactly 16 characters from "0123456789abcdef"; anything else throws
// std::runtime_error "native_stream_journal_invalid".
std::uint64_t readJournalHexUint64(const Json& value);

// A finite, integral JSON number within min..max inclusive; anything else (a missing member
// reads as null) throws "native_stream_journal_invalid".
std::uint32_t readJournalInteger(const Json& value, std::uint32_t min, std::uint32_t max);

// Throws "native_stream_journal_invalid" unless message is an object with exactly n members.
void requireMemberCount(const Json& message, std::size_t n);

}  // namespace host
