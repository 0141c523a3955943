/*
 * Converts between WebDAV's text forms and values: request targets, hrefs, entity tags, status
 * codes and dates. Targets are split at slashes first and decoded segment by segment, so an
 * escaped character can never create a new path level. Parsers report bad input by an empty
 * optional or a target left not valid. Dates go out through civilTime and come back through
 * parseHttpDatePortable. No function keeps state between calls.
 */
#include "drive/webdav/dav_text.h"

#include <cstdio>
#include <vector>

#include "drive/drive_names.h"
#include "foundation/text/text.h"

namespace host::drive::webdav {
namespace {

// Indexed by CivilTime's weekday, with Sunday as 0. The month names below serve both for writing
// and for reading dates.
const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// Decodes one path segment and refuses it whole on the first bad byte. Decoding happens once only:
// "%252F" gives the text "%2F", not a slash.
std::optional<std::string> percentDecodeSegment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        const auto c = static_cast<unsigned char>(segment[i]);
        // Spaces, control characters and separators must not appear raw; a space has to come as
        // "%20". Bytes from 128 up pass here and are judged by the conversion at the end.
        if (c < 33 || c == 127 || c == '/' || c == '\\') return std::nullopt;
        if (c != '%') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // Both digits must lie inside the segment: "a%4" is refused, "a%41" gives "aA".
        if (i + 2 >= segment.size()) return std::nullopt;
        const int high = hexDigitValue(segment[i + 1]);
        const int low = hexDigitValue(segment[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        const char decoded = static_cast<char>(high * 16 + low);
        // Without this, "%2F" would smuggle a separator into a single name, and "%00" would cut it
        // short for C-string functions.
        if (decoded == '/' || decoded == '\\' || decoded == '\0') return std::nullopt;
        out.push_back(decoded);
        i += 2;
    }
    // Checked on the whole result because one character may be spread over several escapes, as in
    // "%C3%A9".
    if (!tryToWide(out)) return std::nullopt;
    return out;
}

std::string percentEncodeSegment(std::string_view segment) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : segment) {
        // The unsigned value is needed for the table lookups: a negative char shifted right would
        // index outside `digits`.
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

// Encodes each segment separately so that the slashes between them survive: token "t" with path "a
// b/c" gives "/t/a%20b/c", plus a final slash for a collection. The token is inserted without
// encoding. An empty path names the share itself.
std::string davHref(std::string_view shareToken, std::string_view path, bool collection) {
    std::string href = "/" + std::string(shareToken);
    std::size_t start = 0;
    while (!path.empty() && start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        href += "/" + percentEncodeSegment(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (collection) href += "/";
    return href;
}

// Accepts "*", an absolute path or an http URL on this machine. `valid` is set only on the paths
// that succeed, so each early return hands back a refused target.
DavTarget parseDavTarget(std::string_view text) {
    DavTarget target;
    if (text == "*") {
        target.root = true;
        target.valid = true;
        return target;
    }
    std::string_view path = text;
    if (text.size() >= 7 && asciiLowercase(text.substr(0, 7)) == "http://") {
        const std::string_view rest = text.substr(7);
        const std::size_t slash = rest.find('/');
        const std::string authority = asciiLowercase(rest.substr(0, slash));
        std::string host;
        // The IPv6 literal contains colons itself, so it is matched before the cut at the port's
        // colon, which works for "localhost:8080".
        if (authority.size() >= 5 && authority.compare(0, 5, "[::1]") == 0) {
            host = "[::1]";
        } else {
            host = authority.substr(0, authority.find(':'));
        }
        if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return target;
        path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    // A query or fragment is refused rather than cut off; escaped as "%3F" or "%23", those
    // characters can still be part of a name. The length limit applies to the text before
    // decoding.
    if (path.empty() || path.front() != '/' || path.find_first_of("?#") != std::string_view::npos ||
        path.size() > kTargetPathBytes)
        return target;

    std::vector<std::string_view> segments;
    std::string_view rest = path.substr(1);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        segments.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
        if (rest.empty()) break;  // one trailing slash names the same resource
    }
    if (segments.empty()) {
        target.root = true;
        target.valid = true;
        return target;
    }
    std::vector<std::string> decoded;
    for (std::string_view segment : segments) {
        // Double slashes leave an empty segment: "/s/a//b" splits into "s", "a", "" and "b" and is
        // refused, while "/s/a/" passes.
        if (segment.empty()) return target;
        std::optional<std::string> one = percentDecodeSegment(segment);
        if (!one) return target;
        decoded.push_back(std::move(*one));
    }
    if (!isShareToken(decoded.front())) return target;
    std::string joined;
    for (std::size_t i = 1; i < decoded.size(); ++i) {
        if (i > 1) joined += "/";
        joined += decoded[i];
    }
    if (!isValidDrivePath(joined)) return target;
    // The fields are filled only after every check, so a refused target carries neither token nor
    // path.
    target.shareToken = std::move(decoded.front());
    target.path = std::move(joined);
    target.valid = true;
    return target;
}

int driveErrorStatus(std::string_view error) {
    struct Row {
        std::string_view code;
        int status;
    };
    // An existing target maps to 405, the status WebDAV gives for MKCOL on a mapped URL. A code
    // without a row, such as "drive_io_failed", becomes 502.
    static constexpr Row rows[] = {
        {"drive_not_found", 404},    {"drive_exists", 405},        {"drive_read_only", 403},
        {"drive_denied", 403},       {"drive_link_refused", 403},  {"drive_share_unknown", 403},
        {"drive_not_empty", 403},    {"drive_invalid_path", 400},  {"drive_busy", 423},
        {"drive_no_space", 507},     {"drive_is_directory", 409},  {"drive_not_directory", 409},
        {"drive_unavailable", 503},  {"drive_timeout", 504},
    };
    for (const Row& row : rows) {
        if (row.code == error) return row.status;
    }
    return 502;
}

bool isDecimalText(std::string_view text) {
    // Eighteen digits always fit a signed 64-bit integer, so callers can convert the text without
    // an overflow check. Signs and spaces are refused.
    if (text.empty() || text.size() > 18) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Splits milliseconds since 1970 into UTC date and time with integer arithmetic only. Times
// outside the range are clamped, so the result can always be formatted.
CivilTime civilTime(std::int64_t ms) {
    if (ms < 0) ms = 0;
    if (ms > kLastDateMs) ms = kLastDateMs;
    const std::int64_t seconds = ms / 1000;
    const std::int64_t days = seconds / 86400;
    const std::int64_t inDay = seconds % 86400;
    CivilTime t;
    t.hour = static_cast<std::uint32_t>(inDay / 3600);
    t.minute = static_cast<std::uint32_t>(inDay % 3600 / 60);
    t.second = static_cast<std::uint32_t>(inDay % 60);
    // Day 0, 1 January 1970, was a Thursday, which is index 4.
    t.weekday = static_cast<std::uint32_t>((days + 4) % 7);
    // Shifts the count to start on 1 March of year 0, which puts the leap day at the end of a
    // year. Day 0 becomes 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of
    // the year.
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March here. Day 306 gives mp 10, hence day 1 and month 1; January and
    // February belong to the next calendar year, so 369 + 1600 + 1 makes 1970.
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    t.day = static_cast<std::uint32_t>(dayOfYear - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
    t.year = static_cast<std::uint32_t>(yearOfEra + era * 400 + (t.month <= 2 ? 1 : 0));
    return t;
}

// Uses the fixed English names because strftime's would follow the locale. Zero gives "Thu, 01 Jan
// 1970 00:00:00 GMT"; fractions of a second are dropped.
std::string httpDate(std::int64_t ms) {
    const CivilTime t = civilTime(ms);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02u %s %04u %02u:%02u:%02u GMT", kDayNames[t.weekday], t.day,
                  kMonthNames[t.month - 1], t.year, t.hour, t.minute, t.second);
    return text;
}

std::string isoDate(std::int64_t ms) {
    const CivilTime t = civilTime(ms);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

std::string hexNumber(std::uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The loop runs at least once so that zero gives "0" and not an empty text.
    do {
        text.insert(text.begin(), digits[value & 15]);
        value >>= 4;
    } while (value != 0);
    return text;
}

// The tag depends on size and modification time alone: size 16 and time 255 give "10-ff" in
// quotes. A change that keeps both keeps the tag; a negative time is written as its unsigned
// 64-bit value.
std::string davEtag(const Entry& entry) {
    return "\"" + hexNumber(entry.size) + "-" + hexNumber(static_cast<std::uint64_t>(entry.modified)) + "\"";
}

namespace {

// Takes at most maxDigits and leaves further digits in the text for the next reader to reject. On
// failure `text` is untouched, but `value` has been overwritten.
bool readNumber(std::string_view& text, std::size_t minDigits, std::size_t maxDigits, std::uint32_t& value) {
    std::size_t n = 0;
    value = 0;
    while (n < text.size() && n < maxDigits && text[n] >= '0' && text[n] <= '9') {
        value = value * 10 + static_cast<std::uint32_t>(text[n] - '0');
        ++n;
    }
    if (n < minDigits) return false;
    text.remove_prefix(n);
    return true;
}

bool readMonth(std::string_view& text, std::uint32_t& month) {
    if (text.size() < 3) return false;
    const std::string name = asciiLowercase(text.substr(0, 3));
    for (std::uint32_t i = 0; i < 12; ++i) {
        if (asciiLowercase(kMonthNames[i]) == name) {
            month = i + 1;
            text.remove_prefix(3);
            return true;
        }
    }
    return false;
}

bool readLiteral(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

void skipSpaces(std::string_view& text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
}

bool readClock(std::string_view& text, std::uint32_t& hour, std::uint32_t& minute, std::uint32_t& second) {
    return readNumber(text, 1, 2, hour) && readLiteral(text, ':') && readNumber(text, 1, 2, minute) &&
           readLiteral(text, ':') && readNumber(text, 1, 2, second);
}

}  // namespace

// Reads the three date forms of HTTP and returns milliseconds since 1970. A comma separates the
// first two from asctime. The weekday is not compared with the date.
std::optional<std::int64_t> parseHttpDatePortable(std::string_view text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    std::uint32_t day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    std::string_view rest = text;
    const std::size_t comma = rest.find(',');
    bool parsed = false;
    if (comma != std::string_view::npos) {
        rest.remove_prefix(comma + 1);
        skipSpaces(rest);
        // Works on a copy so that the second form can start again from `rest`: in "06-Nov-94" the
        // day is read before the missing space shows that it is not the first form.
        std::string_view probe = rest;
        if (readNumber(probe, 1, 2, day) && readLiteral(probe, ' ')) {
            // RFC 1123: "06 Nov 1994 08:49:37 GMT"
            skipSpaces(probe);
            // The comma expressions let skipSpaces, which returns nothing, take part in the &&
            // chain.
            parsed = readMonth(probe, month) && readLiteral(probe, ' ') && (skipSpaces(probe), true) &&
                     readNumber(probe, 4, 4, year) && readLiteral(probe, ' ') && (skipSpaces(probe), true) &&
                     readClock(probe, hour, minute, second);
        } else {
            // RFC 850: "06-Nov-94 08:49:37 GMT"
            probe = rest;
            std::uint32_t shortYear = 0;
            parsed = readNumber(probe, 1, 2, day) && readLiteral(probe, '-') && readMonth(probe, month) &&
                     readLiteral(probe, '-') && readNumber(probe, 2, 4, shortYear) && readLiteral(probe, ' ') &&
                     (skipSpaces(probe), true) && readClock(probe, hour, minute, second);
            // Two-digit years below 70 fall in the 2000s: 69 means 2069, 70 means 1970 and 94
            // means 1994.
            year = shortYear < 100 ? (shortYear < 70 ? 2000 + shortYear : 1900 + shortYear) : shortYear;
        }
        if (parsed) {
            skipSpaces(probe);
            parsed = asciiLowercase(probe) == "gmt" || probe.empty();
        }
    } else {
        // asctime: "Sun Nov  6 08:49:37 1994"
        if (rest.size() < 4 || rest[3] != ' ') return std::nullopt;
        rest.remove_prefix(4);
        // One space is required after the month and more are allowed, because asctime pads a
        // one-digit day with a second one.
        parsed = readMonth(rest, month) && readLiteral(rest, ' ') && (skipSpaces(rest), true) &&
                 readNumber(rest, 1, 2, day) && readLiteral(rest, ' ') && readClock(rest, hour, minute, second) &&
                 readLiteral(rest, ' ') && readNumber(rest, 4, 4, year) && rest.empty();
    }
    // Second 60 is refused, so leap seconds do not parse.
    if (!parsed || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    static constexpr std::uint32_t monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The table allows 29 days in February and the leap test takes the last one away: 29 February
    // 2000 passes, 2100 fails.
    if (day > monthDays[month - 1] || (month == 2 && day == 29 && !leap)) return std::nullopt;
    if (year < 1970 || year > 9999) return std::nullopt;
    const std::int64_t days = daysFromCivil(year, month, day);
    // "Sun, 06 Nov 1994 08:49:37 GMT" is day 9075 plus 31777 seconds, giving 784111777000.
    return ((days * 86400) + hour * 3600 + minute * 60 + second) * 1000;
}

}  // namespace host::drive::webdav
