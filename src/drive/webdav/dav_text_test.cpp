/*
 * Checks the text helpers of the WebDAV server against fixed expected values: dates, entity tags,
 * error statuses, request targets, hrefs and ignore-case comparison. Where there are many inputs,
 * a test walks a table of rows, and a new case is one more row; entity tags and hrefs are checked
 * by direct calls. The tests share one constant, the share token, and depend on no order among
 * themselves. Expectations are written out as literals or built from that token, not computed with
 * the functions under test.
 */
#include <gtest/gtest.h>

#include "drive/webdav/dav_platform.h"
#include "drive/webdav/dav_text.h"

namespace host::drive::webdav {
namespace {

// 51 characters that the share token rule must accept: the valid rows and the hrefs below are
// built on it, so a change to that rule has to be followed here.
const std::string kDavTextToken = "Zorvane-" + std::string(43, 'A');

TEST(DavText, DatesClampAndFormat) {
    struct Case {
        std::int64_t ms;
        const char* http;
        const char* iso;
    };
    // The edges matter most: -1 clamps up to 0, the 999 ms of the 2000 row are dropped rather than
    // rounded up, and 253402300800000, one past kLastDateMs, still prints the last second of 9999.
    const Case cases[] = {
        {-1, "Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00Z"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00Z"},
        // Values from Python's email.utils.formatdate(ts, usegmt=True).
        {1700000000000, "Tue, 14 Nov 2023 22:13:20 GMT", "2023-11-14T22:13:20Z"},
        {951782400999, "Tue, 29 Feb 2000 00:00:00 GMT", "2000-02-29T00:00:00Z"},
        {253402300799999, "Fri, 31 Dec 9999 23:59:59 GMT", "9999-12-31T23:59:59Z"},
        {253402300800000, "Fri, 31 Dec 9999 23:59:59 GMT", "9999-12-31T23:59:59Z"},
        {INT64_MAX, "Fri, 31 Dec 9999 23:59:59 GMT", "9999-12-31T23:59:59Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(httpDate(c.ms), c.http);
        EXPECT_EQ(isoDate(c.ms), c.iso);
    }
}

TEST(DavText, EntityTagIsSizeAndTimeInHex) {
    Entry e;
    e.size = 1000;
    e.modified = 1700000000000;
    // 1000 is 3e8 and 1700000000000 is 18bcfe56800; the double quotes are part of the tag.
    EXPECT_EQ(davEtag(e), "\"3e8-18bcfe56800\"");
}

TEST(DavText, PortableDateParserReadsTheThreeForms) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    // Expected values from Python's email.utils.parsedate_to_datetime.
    const Case cases[] = {
        {"Tue, 03 Nov 2026 08:17:30 GMT", 1793693850000},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777000},
        {"Sun Nov  6 08:49:37 1994", 784111777000},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799000},
        {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
        {"Sat, 01 Jan 10000 00:00:00 GMT", std::nullopt},
        {"Tue, 30 Feb 2027 08:17:30 GMT", std::nullopt},
        {"Tue, 03 Nov 2026 24:17:30 GMT", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Compared as optionals, so the 1970 row must yield a present 0, which differs from the
        // nullopt of a refused text.
        EXPECT_EQ(parseHttpDatePortable(c.text), c.ms);
    }
}

TEST(DavText, ErrorStatuses) {
    struct Case {
        const char* error;
        int status;
    };
    // The last two rows pin the fallback: an unknown code gives 502, and matching is
    // case-sensitive, so DRIVE_NOT_FOUND does not get 404.
    const Case cases[] = {{"drive_not_found", 404},   {"drive_exists", 405},        {"drive_read_only", 403},
                          {"drive_denied", 403},      {"drive_link_refused", 403},  {"drive_share_unknown", 403},
                          {"drive_not_empty", 403},   {"drive_invalid_path", 400},  {"drive_busy", 423},
                          {"drive_no_space", 507},    {"drive_is_directory", 409},  {"drive_not_directory", 409},
                          {"drive_unavailable", 503}, {"drive_timeout", 504},       {"drive_io_failed", 502},
                          {"anything", 502},          {"DRIVE_NOT_FOUND", 502}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(driveErrorStatus(c.error), c.status);
    }
}

TEST(DavText, TargetsAreParsedStrictly) {
    struct Case {
        std::string text;
        bool valid;
        bool root;
        std::string path;
    };
    // A share root parses to an empty path with or without its final slash. Escapes are judged
    // after decoding: %2F and %5c would smuggle in a separator, and %ff is no valid UTF-8. The
    // last row is 12341 bytes long, above kTargetPathBytes.
    const Case cases[] = {
        {"*", true, true, ""},
        {"/", true, true, ""},
        {"/" + kDavTextToken, true, false, ""},
        {"/" + kDavTextToken + "/", true, false, ""},
        {"/" + kDavTextToken + "/docs/a%20b.txt", true, false, "docs/a b.txt"},
        {"HTTP://LOCALHOST:1234/" + kDavTextToken + "/x", true, false, "x"},
        {"http://[::1]:8080/" + kDavTextToken + "/x", true, false, "x"},
        {"http://127.0.0.1/" + kDavTextToken, true, false, ""},
        {"http://example.com/" + kDavTextToken, false, false, ""},
        {"http://127.0.0.2/" + kDavTextToken, false, false, ""},
        {"https://localhost/" + kDavTextToken, false, false, ""},
        {"/" + kDavTextToken + "/a?b", false, false, ""},
        {"/" + kDavTextToken + "/a#b", false, false, ""},
        {"/" + kDavTextToken + "//a", false, false, ""},
        {"/" + kDavTextToken + "/a%2Fb", false, false, ""},
        {"/" + kDavTextToken + "/a%5cb", false, false, ""},
        {"/" + kDavTextToken + "/a%00b", false, false, ""},
        {"/" + kDavTextToken + "/a%zz", false, false, ""},
        {"/" + kDavTextToken + "/a%2", false, false, ""},
        {"/" + kDavTextToken + "/%ff", false, false, ""},
        {"/" + kDavTextToken + "/CON", false, false, ""},
        {"/Zorvane-short/a", false, false, ""},
        {"relative", false, false, ""},
        {"", false, false, ""},
        {"/" + kDavTextToken + "/" + std::string(12288, 'a'), false, false, ""},
    };
    for (const Case& c : cases) {
        // Cut to 80 characters, as the longest row would flood a failure message.
        SCOPED_TRACE(c.text.substr(0, 80));
        const DavTarget t = parseDavTarget(c.text);
        EXPECT_EQ(t.valid, c.valid);
        // For a refused target only the flag is a promise; the other columns of those rows are
        // fillers.
        if (!c.valid) continue;
        EXPECT_EQ(t.root, c.root);
        EXPECT_EQ(t.path, c.path);
        // A root target lies above every share and so has no token to compare.
        if (!c.root) {
            EXPECT_EQ(t.shareToken, kDavTextToken);
        }
    }
}

TEST(DavText, HrefsEncodeEverySegment) {
    // An empty path adds no segment, so the result ends in one slash, not two.
    EXPECT_EQ(davHref(kDavTextToken, "", true), "/" + kDavTextToken + "/");
    EXPECT_EQ(davHref(kDavTextToken, "docs/a b.txt", false), "/" + kDavTextToken + "/docs/a%20b.txt");
    // "é" is C3 A9 in UTF-8; Python's urllib.parse.quote("é~-._x", safe="") agrees.
    EXPECT_EQ(davHref(kDavTextToken, "\xC3\xA9~-._x", false), "/" + kDavTextToken + "/%C3%A9~-._x");
    // davPropResponse puts hrefs into its XML without escaping, so "&" and "<" have to be gone by
    // then. "%" is encoded too, so text already encoded would be encoded twice.
    EXPECT_EQ(percentEncodeSegment("a&b<c>%"), "a%26b%3Cc%3E%25");
}

TEST(DavText, IgnoreCaseTableFoldsBeyondAscii) {
    struct Case {
        std::u16string a;
        std::u16string b;
        bool equal;
    };
    // Equality is one character to one: sharp s does not match "SS", and a trailing space counts.
    const Case cases[] = {
        {u"a.txt", u"A.TXT", true},   {u"\u00e9t\u00e9", u"\u00c9T\u00c9", true},
        {u"\u03b1\u03b2", u"\u0391\u0392", true},  {u"\u0436", u"\u0416", true},
        {u"a.txt", u"a.txt ", false}, {u"a", u"b", false}, {u"\u00df", u"SS", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(equalIgnoringCaseByTable(c.a, c.b), c.equal);
        // The platform's comparison must give the same answer as the table on each row, so that
        // names match alike whichever is used.
        EXPECT_EQ(sharedDavPlatformAccess().equalIgnoringCase(c.a, c.b), c.equal);
    }
}

}  // namespace
}  // namespace host::drive::webdav
