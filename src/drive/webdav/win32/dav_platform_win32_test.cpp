// The Windows calls and the portable code the Linux build uses, side by side on one table.
#include <gtest/gtest.h>

#include "drive/webdav/dav_platform.h"
#include "drive/webdav/dav_text.h"

namespace host::drive::webdav {
namespace {

TEST(DavPlatformWin32, OrdinalIgnoreCaseMatchesTheTableOnLetters) {
    const DavPlatformAccess windows = windowsDavPlatformAccess();
    // Latin, Latin-1, Latin Extended-A and -B, Greek and Cyrillic: letters whose case mapping has
    // been stable across Unicode versions.
    const std::pair<char16_t, char16_t> ranges[] = {{0x0020, 0x024F}, {0x0370, 0x03FF}, {0x0400, 0x052F}};
    int compared = 0;
    for (const auto& [first, last] : ranges) {
        for (char32_t u = first; u <= last; ++u) {
            const std::u16string a(1, static_cast<char16_t>(u));
            const std::u16string upper(1, simpleUppercase(static_cast<char16_t>(u)));
            SCOPED_TRACE(static_cast<unsigned>(u));
            EXPECT_EQ(windows.equalIgnoringCase(a, upper), equalIgnoringCaseByTable(a, upper));
            ++compared;
        }
    }
    EXPECT_GT(compared, 700);
    EXPECT_TRUE(windows.equalIgnoringCase(u"docs/\u00e9t\u00e9.txt", u"DOCS/\u00c9T\u00c9.TXT"));
    EXPECT_FALSE(windows.equalIgnoringCase(u"a", u"a "));
}

TEST(DavPlatformWin32, WinHttpDatesAgreeWithThePortableParserOrGiveNone) {
    const DavPlatformAccess windows = windowsDavPlatformAccess();
    // The RFC 1123 form, the one WebClient sends, is read alike.
    const char* rfc1123[] = {"Tue, 03 Nov 2026 08:17:30 GMT", "Thu, 01 Jan 1970 00:00:00 GMT",
                             "Fri, 31 Dec 9999 23:59:59 GMT", "Tue, 29 Feb 2028 12:00:00 GMT"};
    for (const char* text : rfc1123) {
        SCOPED_TRACE(text);
        EXPECT_EQ(windows.parseHttpDate(text), parseHttpDatePortable(text));
        EXPECT_TRUE(windows.parseHttpDate(text).has_value());
    }
    // The older forms: Wine's WinHTTP does not read them (and answers the current time for the
    // asctime one), so the binding gives the same time or none, never another.
    for (const char* text : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
        SCOPED_TRACE(text);
        const std::optional<std::int64_t> read = windows.parseHttpDate(text);
        if (read) {
            EXPECT_EQ(*read, 784111777000);
        }
    }
    EXPECT_EQ(windows.parseHttpDate("soon"), std::nullopt);
    EXPECT_EQ(windows.parseHttpDate(""), std::nullopt);
    EXPECT_EQ(windows.parseHttpDate(std::string(65, 'a')), std::nullopt);
}

}  // namespace
}  // namespace host::drive::webdav
