/*
 * Checks the file-name rules through their public functions: one table for single names, one for
 * whole relative paths, then direct checks of the upper-case key and its order. The path table
 * compares the returned path and the failure text together, so a changed error string breaks it
 * just as a changed rule does.
 */
#include "clipboard/model/formats/file_names.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace host::clipboard {
namespace {

TEST(ClipboardFileNames, SafeNames) {
    struct Case {
        std::u16string name;
        bool safe;
    };
    // Device names match in either case and by the part before the first dot, even with a space
    // ahead of it ("aux .txt"), while COM0, COM10 and CONSOLE stay ordinary names.
    const Case cases[] = {
        {u"con.txt", false}, {u"Nul", false},   {u"com1.log", false},   {u"LPT\u00B3", false}, {u"aux .txt", false},
        {u"CONIN$", false},  {u"conout$.x", false},
        {u"COM0", true},     {u"COM10", true},  {u"CONSOLE", true},     {u"null", true},       {u".hidden", true},
        {u"a..b.c", true},   {u"ok name", true},
        {u".", false},       {u"..", false},    {u"name.", false},      {u"name ", false},     {u"", false},
        {u"a:b", false},     {u"a/b", false},   {u"a\\b", false},       {u"a*b", false},       {u"a?b", false},
        {u"a\"b", false},    {u"a|b", false},   {u"a<b", false},        {u"tab\tname", false},
        {std::u16string(1, u'\xD800') + u"x", false},  // unpaired surrogate
        {std::u16string(255, u'a'), true},   {std::u16string(256, u'a'), false},
    };
    for (const Case& c : cases) {
        // The label narrows each unit to one char, so it is exact for ASCII names only; the check
        // itself uses the full name.
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        EXPECT_EQ(isSafeFileName(c.name), c.safe);
    }
}

TEST(ClipboardFileNames, RelativePaths) {
    struct Case {
        std::u16string path;
        std::uint64_t maxLength, maxDepth;
        std::u16string result;
        std::string failure;
    };
    // One unit over the longest component. Its row allows 1024 units for the path, so only the
    // component check can fail there.
    const std::u16string longName(256, u'a');
    // Three components pass a depth of 3 and fail a depth of 2. A leading, trailing or doubled "/"
    // makes an empty component, which is refused and not collapsed.
    const Case cases[] = {
        {u"a/b/c", 1024, 3, u"a\\b\\c", ""},
        {u"a/b/c", 1024, 2, u"", "clipboard_depth_limit"},
        {u"a//b", 1024, 9, u"", "clipboard_selected_file_unavailable"},
        {u"/a", 1024, 9, u"", "clipboard_selected_file_unavailable"},
        {u"a/", 1024, 9, u"", "clipboard_selected_file_unavailable"},
        {u"", 1024, 9, u"", "clipboard_selected_file_unavailable"},
        {u"a\\b", 1024, 9, u"", "clipboard_selected_file_unavailable"},
        {u"a/../b", 1024, 9, u"", "clipboard_selected_file_unavailable"},
        {u"d/con", 1024, 9, u"", "clipboard_selected_file_unavailable"},
        {u"abcd", 3, 9, u"", "clipboard_path_too_long"},
        {u"x/" + longName, 1024, 9, u"", "clipboard_path_too_long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        std::string failure;
        std::u16string result;
        // The derived type has to be caught first: both kinds carry the same text, so the base
        // handler alone could not tell them apart.
        try {
            result = windowsRelativePath(c.path, c.maxLength, c.maxDepth);
        } catch (const PathTooLongError&) {
            failure = "PathTooLongError";  // never thrown here: a plain runtime error carries it
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(result, c.result);
    }
    const PathTooLongError error(300, 259);
    EXPECT_STREQ(error.what(), "clipboard_path_too_long");
    EXPECT_EQ(error.length, 300u);
}

TEST(ClipboardFileNames, UpperCaseKeyAndOrder) {
    EXPECT_EQ(upperCaseName(u"A.txt"), upperCaseName(u"a.txt"));
    EXPECT_EQ(upperCaseName(u"\u00e9t\u00e9"), u"\u00c9T\u00c9");
    EXPECT_TRUE(upperNameLess(u"A", u"ab"));
    EXPECT_TRUE(upperNameLess(u"a", u"ab"));
    EXPECT_TRUE(upperNameLess(u"ab", u"b"));
    // Without upper-casing, 'z' (0x7A) would sort after '_', so this fails if the comparison uses
    // the raw units.
    EXPECT_TRUE(upperNameLess(u"z", u"_"));  // '_' (0x5F) sorts after every upper-case letter
    // Both names become "B", and equal keys are not less than each other.
    EXPECT_FALSE(upperNameLess(u"b", u"B"));
}

}  // namespace
}  // namespace host::clipboard
