#include "drive/drive_names.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace host::drive {
namespace {

TEST(DriveNames, FileNamesAsWindowsAcceptsThem) {
    struct Case {
        std::u16string name;
        bool valid;
    };
    const Case cases[] = {
        {u"con.txt", false},    {u"CON .txt", false},   {u"Aux", false},       {u"conout$", false},
        {u"COM1", false},       {u"lpt9.log", false},   {u"COM\u00B9", false}, {u"lpt\u00B3.x", false},
        {u"COM0", true},        {u"COM10", true},       {u"CONSOLE", true},    {u"NUL1", true},
        {u".config", true},     {u"a.b", true},         {u"a.", false},        {u"a ", false},
        {u".", false},          {u"..", false},         {u"a\x1f", false},     {u"a:b", false},
        {u"a<b", false},        {u"a|b", false},        {u"a?", false},        {u"a*", false},
        {u"a\\b", false},       {u"a/b", false},        {u"\"", false},        {u"\xD800", false},
        {u"a\xDC00", false},    {u"a\xD83D", false},    {u"\xD83D\xDE00", true}, {u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        EXPECT_EQ(isValidWideFileName(c.name, 255), c.valid);
    }
    EXPECT_TRUE(isValidWideFileName(std::u16string(64, u'a'), 64));
    EXPECT_FALSE(isValidWideFileName(std::u16string(65, u'a'), 64));
    // 64 characters of three UTF-8 bytes plus one more byte: refused before conversion.
    std::string wide;
    for (int i = 0; i < 64; ++i) wide += "\xE2\x82\xAC";
    EXPECT_TRUE(isValidFileName(wide, 64));
    EXPECT_FALSE(isValidFileName(wide + "a", 64));
    EXPECT_FALSE(isValidFileName("\xC3", 64));
    EXPECT_FALSE(isValidFileName("CON", 64));
}

TEST(DriveNames, DrivePaths) {
    struct Case {
        std::string path;
        bool valid;
    };
    std::string components64 = "a";
    for (int i = 1; i < 64; ++i) components64 += "/a";
    const Case cases[] = {
        {"", true},       {"a/b/c", true},          {"/a", false},       {"a/", false},
        {"a//b", false},  {"a\\b", false},          {"a/con", false},    {components64, true},
        {components64 + "/a", false}, {std::string(3073, 'a'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40));
        EXPECT_EQ(isValidDrivePath(c.path), c.valid);
    }
    EXPECT_EQ(splitDrivePath(u"a/b/c"), (std::vector<std::u16string>{u"a", u"b", u"c"}));
    EXPECT_TRUE(splitDrivePath(u"").empty());
    try {
        splitDrivePath(u"a//b");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "drive_invalid_path");
    }
}

TEST(DriveNames, ShareTokens) {
    const std::regex form("^Zorvane-[A-Za-z0-9_-]{43}$");
    const std::string first = newShareToken();
    const std::string second = newShareToken();
    EXPECT_TRUE(std::regex_match(first, form));
    EXPECT_TRUE(std::regex_match(second, form));
    EXPECT_NE(first, second);
    EXPECT_TRUE(isShareToken(first));

    const std::string tail(43, 'A');
    EXPECT_TRUE(isShareToken("Zorvane-" + tail));
    EXPECT_FALSE(isShareToken("Zorvane-" + tail.substr(1) + "+"));
    EXPECT_FALSE(isShareToken("Zorvane-" + tail.substr(1) + "/"));
    EXPECT_FALSE(isShareToken("Zorvane-" + tail.substr(1)));
    EXPECT_FALSE(isShareToken("Zorvane-" + tail + "A"));
    EXPECT_FALSE(isShareToken("zorvane-" + tail));

    CryptoAccess failing = sharedCryptoAccess();
    failing.genRandom = [](std::span<std::uint8_t>) { return static_cast<std::int32_t>(0xC0000001); };
    try {
        newShareToken(failing);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Drive share token (0xc0000001)");
    }
}

}  // namespace
}  // namespace host::drive
