// Display cleaning, condensing, the Korean particle and line wrapping of the setup windows.
#include <gtest/gtest.h>

#include "setup/ui/setup_text.h"

namespace host::setup {
namespace {

TEST(SetupText, SanitizeCutsLongTextsWithoutSplittingAPair) {
    EXPECT_EQ(sanitizeDisplayText(u"a\u0001b\tc\r\nd\u001f"), u"a b\tc\r\nd ");
    const std::u16string plain = sanitizeDisplayText(std::u16string(5000, u'x'));
    ASSERT_EQ(plain.size(), 4097u);
    EXPECT_EQ(plain.back(), u'\u2026');
    EXPECT_EQ(sanitizeDisplayText(std::u16string(4096, u'x')), std::u16string(4096, u'x'));
    // A high surrogate at unit 4096 (index 4095) would be left without its partner.
    std::u16string pairs = std::u16string(4095, u'x') + u"\U0001F600" + std::u16string(900, u'y');
    const std::u16string cut = sanitizeDisplayText(pairs);
    EXPECT_EQ(cut, std::u16string(4095, u'x') + u"\u2026");
}

TEST(SetupText, CondenseDropsGroupsAndFoldsWhitespace) {
    struct Case {
        std::u16string in, out;
    };
    const Case cases[] = {
        {u"Error {group {nested}}  in\r\n step}", u"Error in step}"},
        {u"  \r\n line one\n\tline two  ", u"line one line two"},
        {u"{only a group}", u""},
        {u"keep\ttab\u0002x", u"keep tab x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in.begin(), c.in.end()));
        EXPECT_EQ(condenseMessage(c.in), c.out);
    }
    EXPECT_EQ(trimSpacesAndLineBreaks(u"\r\n \tx\t \n"), u"\tx\t");
    EXPECT_EQ(compactForComparison(u"A · b.\r\n(c) ‘d’-e/f: g; h, \"i\" 'j'"), u"Abcdefghij");
}

TEST(SetupText, DirectionParticleFollowsTheLastNumber) {
    struct Case {
        std::u16string version, expected;
    };
    const Case cases[] = {
        {u"1.0.0", u"1.0.0으로"},   {u"2.13", u"2.13으로"},     {u"2.12", u"2.12로"},
        {u"1.0.beta", u"1.0.beta(으)로"}, {u"7", u"7로"},     {u"", u"으로"},
        {u"0.4.62", u"0.4.62로"}, {u"0.2.60", u"0.2.60으로"}, {u"0.2.53", u"0.2.53으로"},
        {u"1.0.1", u"1.0.1로"},   {u"1.6", u"1.6으로"},
        // Reading stops past 1,000,000: 1000001 ends in 1, whatever follows.
        {u"1.10000016x", u"1.10000016x로"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version.begin(), c.version.end()));
        EXPECT_EQ(appendDirectionParticle(c.version), c.expected);
    }
}

TEST(SetupText, WrapBreaksAtSpacesAndSplitsLongWords) {
    using Lines = std::vector<std::u16string>;
    struct Case {
        const char* name;
        std::u16string text;
        double width;  // in units of one code unit
        Lines lines;
    };
    const Case cases[] = {
        {"empty", u"", 5, {u""}},
        {"fits", u"ab cd", 5, {u"ab cd"}},
        {"break drops the space", u"abc def", 5, {u"abc", u"def"}},
        {"two spaces stay when they fit", u"a  b", 5, {u"a  b"}},
        {"long word split", u"abcdefghijk", 4, {u"abcd", u"efgh", u"ijk"}},
        {"long word after a word", u"ab cdefgh", 4, {u"ab", u"cdef", u"gh"}},
        {"crlf and trailing feed", u"ab\r\ncd\r\n", 5, {u"ab", u"cd", u""}},
        {"narrower than one unit", u"abc", 0.5, {u"a", u"b", u"c"}},
        {"trailing space that fits", u"ab ", 5, {u"ab "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wrapLinesEstimated(c.text, c.width * 10, 10), c.lines);
    }
}

TEST(SetupText, WrapMeasuresWithTheGivenMeasure) {
    // A measure where "W" is three units wide: the split follows the measure, not the count.
    const auto measure = [](std::u16string_view piece) {
        double width = 0;
        for (char16_t c : piece) width += c == u'W' ? 3 : 1;
        return width;
    };
    EXPECT_EQ(wrapLines(u"WWab", 4, measure), (std::vector<std::u16string>{u"W", u"Wa", u"b"}));
    EstimatedTextMetrics metrics;
    EXPECT_EQ(metrics.countWrappedLines(u"", 100, 10, 0, 1.0), 0);
    EXPECT_EQ(metrics.countWrappedLines(u"abcdefghij", 50, 10, 0, 1.0), 2);
    EXPECT_EQ(metrics.countWrappedLines(u"abcdefghij", 50, 10, 0, 2.0), 2);
    EXPECT_EQ(metrics.countWrappedLines(u"abcdefghij", 100, 10, 0, 1.0), 1);
}

}  // namespace
}  // namespace host::setup
