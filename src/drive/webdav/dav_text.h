// The texts of the loopback WebDAV server: request targets and hrefs, HTTP and ISO dates, entity
// tags, and the HTTP status of every drive error. Pure and reentrant; the platform's date parser
// and ignore-case comparison sit in dav_platform.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drive/drive_names.h"
#include "drive/drive_requests.h"

namespace host::drive::webdav {

inline constexpr std::int64_t kLastDateMs = 253402300799999;  // the last millisecond of the year 9999
inline constexpr std::size_t kTargetPathBytes = 12288;

// The parsed form of a request target or a Destination header.
struct DavTarget {
    bool root = false;        // "*" or "/": above every share
    std::string shareToken;   // the first segment, decoded
    std::string path;         // the share-relative path, decoded, "/"-separated; empty: the share root
    bool valid = false;
};

// "*", a path, or an absolute http:// form whose host is a loopback name (any port). Every
// segment must decode and pass the share token and drive path rules.
DavTarget parseDavTarget(std::string_view text);

// One segment of a request path: no raw control byte, space or DEL; "%" with two hex digits;
// no slash or backslash (raw or decoded), no decoded NUL; valid UTF-8 after decoding.
std::optional<std::string> percentDecodeSegment(std::string_view segment);
// Unreserved bytes (A-Z a-z 0-9 - . _ ~) as they are, every other byte as %XX (upper case).
std::string percentEncodeSegment(std::string_view segment);
// "/" + token, then "/" + each encoded segment of `path`, and a final "/" for a collection.
std::string davHref(std::string_view shareToken, std::string_view path, bool collection);

// The status that answers a drive error (502 for codes not in the table).
int driveErrorStatus(std::string_view error);

// 1 to 18 decimal digits.
bool isDecimalText(std::string_view text);

// Civil date and time of day in UTC of milliseconds since 1970, clamped to 1970 ... 9999;
// written without the C library, whose gmtime differs between builds.
struct CivilTime {
    std::uint32_t year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, weekday = 4;  // Sunday 0
};
CivilTime civilTime(std::int64_t ms);

// "Thu, 01 Jan 1970 00:00:00 GMT" form, clamped like civilTime.
std::string httpDate(std::int64_t ms);
// "1970-01-01T00:00:00Z" form, clamped like civilTime.
std::string isoDate(std::int64_t ms);
// Lower-case hexadecimal without leading zeros ("0" for zero).
std::string hexNumber(std::uint64_t value);
// "\"<size hex>-<modified hex>\"", both as unsigned 64-bit numbers.
std::string davEtag(const Entry& entry);

// The portable parser of the three HTTP date forms (RFC 1123, RFC 850, asctime), day names
// unchecked: milliseconds since 1970; none before 1970, after 9999 or for anything else.
std::optional<std::int64_t> parseHttpDatePortable(std::string_view text);

}  // namespace host::drive::webdav
