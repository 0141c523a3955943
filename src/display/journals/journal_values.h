// Strict readers and writers of the values native display journals and records are made of;
// worker messages reuse them where a value must be exact.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
inline void requireJournalObjectSize(const Json& value, std::size_t n) { requireMemberCount(value, n); }

// Throws "native_stream_journal_invalid" when the flag is false.
void requireJournalValid(bool valid);
// A whole JSON number from -2147483648 to 2147483647.
std::int32_t readJournalInt32(const Json& value);
// A JSON string.
std::string readJournalString(const Json& value);
// A decimal string of 1 to 20 characters whose number lies in min..max and whose own decimal
// text it is ("007", "-0" and "+7" fail). Any failure throws "native_baseline_invalid".
std::int64_t readJournalDecimal(const Json& value, std::int64_t min, std::int64_t max);

// parseControlJson's rules with the file's own cap in place of its 65536 bytes, for the viewport
// receipt journal (131072 bytes), whose receipts carry whole profile and baseline texts.
Json parseJournalJson(std::string_view text, std::size_t cap);
// The JSON of a stream record's text (launch, profile, reclaim, retirement, expired-console,
// viewport receipts), at cap when it is above the control bound: every text the JSON parser
// refuses is "native_stream_journal_invalid" like any other rule the record breaks.
Json parseStreamJournalJson(std::string_view text, std::size_t cap = kControlJsonMaxBytes);

// 64 characters of "0123456789abcdef".
bool isSha256Hex(std::string_view text);
// 1 to 128 characters of letters, digits and "._:-".
bool isJournalIdentifier(std::string_view text);
// "ROOT\DISPLAY\" followed by 4 to 8 hexadecimal digits of either case.
bool isRootDisplayInstanceId(std::string_view id);

// A whole number written as decimal digits, no sign, no leading zero.
std::string journalDecimal(std::uint64_t value);
std::string journalDecimal(std::int64_t value);

}  // namespace host
