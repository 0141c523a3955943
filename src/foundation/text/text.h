// Text as the host keeps it: UTF-8 std::string everywhere, UTF-16 std::u16string at the
// Windows interface. Strict conversions between them, the checks for texts shown to users or
// used as identifiers, the hexadecimal, Base64, LUID, GUID and IPv6 texts, SHA-256 text,
// random tokens and temporary names, and the line format of the saved display-scale list.
// Everything here is reentrant.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/crypto/crypto.h"
#include "foundation/text/display_scale_entry.h"

namespace host {

// ---- Conversions. Strict: malformed input is refused, never replaced by U+FFFD. NULs and
// byte-order marks are converted like any other character. ----

// Throws std::runtime_error("Invalid UTF8 text") for ill-formed UTF-8 (bad or truncated
// sequences, overlong forms, surrogates, code points above U+10FFFF).
std::u16string toWide(std::string_view utf8);
// No value for ill-formed UTF-8 or more than 65536 bytes; never throws.
std::optional<std::u16string> tryToWide(std::string_view utf8);
// Throws std::runtime_error("Invalid Unicode text") for an unpaired surrogate.
std::string toUtf8(std::u16string_view utf16);
// toUtf8 appended to `out` (at most 3 bytes per unit), which grows only by appending; the same
// failure, with the units before it appended.
void appendUtf8Text(std::string& out, std::u16string_view utf16);
// toWide appended to `out` (at most one unit per byte), which grows only by appending; false for
// ill-formed UTF-8, with the units before it appended.
bool appendWideText(std::u16string& out, std::string_view utf8);
// Appends one code point (at most 0x10FFFF, no surrogate) as UTF-8.
void appendUtf8(std::string& out, char32_t codePoint);
// For a text too large to hold twice: the size of its other form without making it, and that
// form written into room sized so. The byte count toUtf8 gives, no value for an unpaired surrogate.
std::optional<std::size_t> utf8Length(std::u16string_view utf16);
// The unit count toWide gives, no value for ill-formed UTF-8.
std::optional<std::size_t> utf16Length(std::string_view utf8);
// toUtf8 into `out`, which holds utf8Length(utf16) bytes; false for an unpaired surrogate.
bool writeUtf8(std::u16string_view utf16, std::uint8_t* out);
// The same two over UTF-16LE bytes (an odd last byte is not read), as a clipboard's text block
// holds them.
std::optional<std::size_t> utf8LengthLe(std::span<const std::uint8_t> utf16le);
bool writeUtf8Le(std::span<const std::uint8_t> utf16le, std::uint8_t* out);
// toWide as UTF-16LE bytes into `out`, which holds 2 * utf16Length(utf8) bytes; false for
// ill-formed UTF-8.
bool writeUtf16Le(std::string_view utf8, std::uint8_t* out);
// A-Z folded to a-z; every other unit unchanged.
constexpr char16_t foldAsciiCase(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}
bool equalsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b);
// The bytes A-Z lowered to a-z; every other byte (UTF-8 sequences included) unchanged.
std::string asciiLowercase(std::string_view text);
// Without leading and trailing spaces and tabs.
std::string trimSpacesAndTabs(std::string_view text);

// ---- Predicates; none throws. ----

// 1 to 512 bytes of well-formed UTF-8, code points only in 0x20-0x7E, 0xA0-0x2027,
// 0x202A-0xD7FF, 0xE000-0x10FFFF, and at most 128 UTF-16 units.
bool isValidDisplayText(std::string_view text);
// 1 to 32 characters of A-Z a-z 0-9 '_' '-'.
bool isShortIdentifier(std::string_view text);
// Exactly 32 units of 0-9 a-f.
bool isLowerHex32(std::u16string_view text);
// The value of a hexadecimal digit of either case; -1 for any other character.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// Days since 1970-01-01 of a proleptic Gregorian date (eras of 400 years from March 1st);
// written without the C library, whose calendar calls differ between builds.
constexpr std::int64_t daysFromCivil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}
// 36 bytes, hyphens at 8, 13, 18, 23, lower-case hexadecimal elsewhere.
bool isCanonicalGuidText(std::string_view text);
// The same shape with hexadecimal digits of either case: the session ids of the broker.
bool isUuidString(std::string_view text);
// The lower-case form of a 36-byte GUID text (either case); no value for any other text
// and for the all-zero and all-f GUIDs.
std::optional<std::string> normalizeGuidText(std::string_view text);

// ---- Number and byte texts. ----

std::string lowerHex(std::span<const std::uint8_t> bytes);
std::string lowerHex(std::string_view bytes);
// "hhhhhhhh:llllllll": the upper then the lower 32 bits, lower-case hexadecimal.
std::string formatLuid(std::uint64_t value);
// Empty when the prefix is empty or value is 0; else prefix + 16 lower-case hex digits.
std::string prefixedHex64(std::string_view prefix, std::uint64_t value);
std::u16string wideDecimal(std::int32_t value);
// Standard Base64 of 1 to 53336 characters from the alphabet and '=' (no blanks or line
// breaks) decoding to at most 40000 bytes; otherwise no value.
std::optional<std::vector<std::uint8_t>> decodeBase64Bounded(std::string_view text);
// Standard Base64 with '=' padding and no line breaks.
std::string encodeBase64(std::span<const std::uint8_t> bytes);
// The same appended to `out`, so a message can hold it without a copy.
void appendBase64(std::string& out, std::span<const std::uint8_t> bytes);
// The same written to `to`, which holds (bytes.size() + 2) / 3 * 4 characters: a text that keeps
// its size from message to message is written in place, never cleared first.
void writeBase64(char* to, std::span<const std::uint8_t> bytes);
// Base64url (RFC 4648 section 5) without padding: the bits most significant first in groups of
// six, the last group filled with zero bits on the right.
std::string encodeBase64Url(std::span<const std::uint8_t> bytes);
// Appends exactly `width` bytes (width >= 1): the first min(width - 1, size) bytes of `text`,
// then zeros, so the field always ends with a zero byte; a longer text is cut without notice.
void appendFixedWidthText(std::vector<std::uint8_t>& out, std::string_view text, std::size_t width);
// Exactly `bytes` bytes (1 to 40000) from standard Base64 with its padding and zero leftover
// bits, so that one value has one spelling; otherwise no value.
std::optional<std::vector<std::uint8_t>> decodeExactBase64(std::string_view text, std::size_t bytes);
// The canonical text of an IPv6 address without brackets: lower-case groups without leading
// zeros, the first longest run of two or more zero groups as "::", an IPv4 tail written as
// two hexadecimal groups. Throws std::runtime_error("invalid_broker_origin").
std::string normalizeIpv6Text(std::string_view text);

// ---- Hashing, random tokens, temporary names. ----

// Lower-case hexadecimal SHA-256 (64 characters) of at most 60000 bytes. Longer input
// throws std::runtime_error("native_baseline_invalid") before hashing; a failing hash call
// throws through throwIfFailed with its step name ("Native baseline hash ...").
std::string sha256Hex(std::string_view bytes);
std::string sha256Hex(std::span<const std::uint8_t> bytes);
std::string sha256Hex(std::string_view bytes, const CryptoAccess& access);
// The same digest as 32 bytes, with the same bounds and failures.
std::array<std::uint8_t, 32> sha256Digest(std::string_view bytes, const CryptoAccess& access);
// SHA-256 of any length; a failing hash call throws through throwIfFailed with `step` followed
// by " provider", " size", " create", " data" or " finish".
std::string sha256HexNamed(std::span<const std::uint8_t> bytes, const CryptoAccess& access, std::string_view step);
std::array<std::uint8_t, 32> sha256DigestNamed(std::span<const std::uint8_t> bytes, const CryptoAccess& access,
                                               std::string_view step);
// The process's one SHA-256 provider, opened on first use and never closed; null when the
// open failed (then and on every later call).
CryptoHandle sharedSha256Provider();
// 32 lower-case hexadecimal characters from 16 random bytes. A generator failure throws
// through throwIfFailed as "Secure local pipe name".
std::u16string randomHexToken();
std::u16string randomHexToken(const CryptoAccess& access);
// 8 random bytes as one value; 0 when the generator fails.
std::uint64_t randomU64();
std::uint64_t randomU64(const CryptoAccess& access);
// "." + a new GUID in registry form ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}") + ".new",
// 43 characters: the suffix of the temporary sibling of an atomic replacement. A GUID
// failure throws through throwIfFailed as "Secure temporary file name".
std::u16string uniqueTempFileName();
std::u16string uniqueTempFileName(const CryptoAccess& access);
// The name a uniqueTempFileName suffix was appended to: for a name made of a file's name and
// that suffix (upper-case GUID digits, as it writes them), the file's name; nothing otherwise.
std::optional<std::u16string> uniqueTempFileOwner(std::u16string_view name);

// ---- The display-scale list's lines: "<scale>\t<name>\n" per entry. ----

// Throws std::runtime_error("Invalid Unicode text") when a name is not valid UTF-16.
std::string formatNameValueLines(const std::vector<DisplayScaleEntry>& entries);
// At most 8 entries; a line is used when its first TAB is at byte 1, 2 or 3, the bytes
// before it are a whole decimal number from -11 to 11 (leading blanks and a sign allowed),
// and at most 512 bytes of UTF-8 follow it. Other lines are skipped; never throws.
std::vector<DisplayScaleEntry> parseNameValueLines(std::string_view text);

}  // namespace host
