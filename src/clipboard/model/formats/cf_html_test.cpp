#include "clipboard/model/formats/cf_html.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace host::clipboard {
namespace {

// A document whose header offsets are computed from its parts, with extra header lines.
std::string document(const std::string& extraHeader, const std::string& fragment, const std::string& eol = "\r\n",
                     const std::string& leading = "") {
    const std::string before = "<html><body><!--StartFragment-->";
    const std::string after = "<!--EndFragment--></body></html>";
    auto header = [&](std::size_t startHtml, std::size_t endHtml, std::size_t startFragment, std::size_t endFragment) {
        char cfHtmlText[1024];
        std::snprintf(cfHtmlText, sizeof cfHtmlText, "Version:0.9%s%sStartHTML:%010zu%sEndHTML:%010zu%sStartFragment:%010zu%sEndFragment:%010zu%s",
                      eol.c_str(), leading.c_str(), startHtml, eol.c_str(), endHtml, eol.c_str(), startFragment, eol.c_str(), endFragment,
                      eol.c_str());
        return std::string(cfHtmlText) + extraHeader;
    };
    const std::size_t h = header(0, 0, 0, 0).size();
    return header(h, h + before.size() + fragment.size() + after.size(), h + before.size(),
                  h + before.size() + fragment.size()) +
           before + fragment + after;
}

std::string cfHtmlFailureOf(const std::string& doc) {
    try {
        parseCfHtml(doc);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

std::string cfHtmlText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(ClipboardCfHtml, EmptyFragmentGivesTheFixedDocument) {
    const std::string built = cfHtmlText(buildCfHtml(document("", "")));
    EXPECT_EQ(built,
              "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000169\r\nStartFragment:0000000137\r\n"
              "EndFragment:0000000137\r\n<html><body><!--StartFragment--><!--EndFragment--></body></html>");
    EXPECT_EQ(built.size(), 169u);
    const CfHtmlOffsets o = parseCfHtml(built);
    EXPECT_EQ(o.startFragment, 137);
    EXPECT_EQ(o.endFragment, 137);
}

TEST(ClipboardCfHtml, HeaderRules) {
    struct Case {
        const char* name;
        std::string doc;
        bool ok;
    };
    const std::string good = document("SourceURL:https://example.com/\r\n", "<b>x</b>");
    std::string spaced = good;
    spaced.replace(spaced.find("StartHTML:"), 10, "StartHTML: ");
    std::string twelve = document("", "x");
    twelve.replace(twelve.find("EndFragment:") + 12, 0, "00");
    std::string noEnd = document("", "x");
    noEnd.replace(noEnd.find("EndFragment:"), 11, "EndFragmenX");
    const Case cases[] = {
        {"unknown key kept out", good, true},
        {"lone line feeds", document("", "x", "\n"), true},
        {"lone carriage returns", document("", "x", "\r"), true},
        {"selection of -1 each", document("StartSelection:-1\r\nEndSelection:-1\r\n", "x"), true},
        {"selection without its end", document("StartSelection:-1\r\n", "x"), false},
        {"space after the colon", spaced, false},
        {"version with a letter", document("Version:1.0a\r\n", "x"), false},
        {"twelve-digit offset", twelve, false},
        {"second StartHTML", document("StartHTML:0000000001\r\n", "x"), false},
        {"missing EndFragment", noEnd, false},
        {"StartHTML into the header", "Version:0.9\r\nStartHTML:5\r\nEndHTML:90\r\nStartFragment:80\r\nEndFragment:85\r\n" + std::string(20, 'x'), false},
        {"NUL byte", document("", std::string("a\0b", 3)), false},
        {"invalid UTF-8", document("", "\xC3"), false},
        {"empty document", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cfHtmlFailureOf(c.doc).empty(), c.ok) << c.doc;
    }
    const std::string built = cfHtmlText(buildCfHtml(good));
    EXPECT_EQ(built.find("SourceURL"), std::string::npos);
    EXPECT_NE(built.find("<b>x</b>"), std::string::npos);
}

TEST(ClipboardCfHtml, SixteenHeaderLinesAreRead) {
    std::string filler;
    for (char c = 'a'; c < 'a' + 11; ++c) {
        filler += c;
        filler += ":y\r\n";
    }
    // The version, 11 unknown lines and the four offsets: 16 lines, all read.
    EXPECT_EQ(cfHtmlFailureOf(document("", "x", "\r\n", filler)), "");
    // One more unknown line pushes EndFragment to line 17, which is never read.
    EXPECT_EQ(cfHtmlFailureOf(document("", "x", "\r\n", filler + "Z:z\r\n")), "clipboard_html_invalid");
}

TEST(ClipboardCfHtml, FragmentCuttingACharacterIsRefused) {
    // "é" is C3 A9; the fragment ends between the two bytes although the document is valid.
    std::string doc = document("", "\xC3\xA9");
    const std::size_t at = doc.find("EndFragment:") + 12;
    const std::string digits = std::to_string(std::stol(doc.substr(at, 10)) - 1);
    doc = doc.substr(0, at) + std::string(10 - digits.size(), '0') + digits + doc.substr(at + 10);
    EXPECT_EQ(cfHtmlFailureOf(doc), "");
    try {
        buildCfHtml(doc);
        FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "clipboard_html_invalid");
    }
}

TEST(ClipboardCfHtml, FragmentIsSanitised) {
    const std::string built = cfHtmlText(buildCfHtml(document("", "<p onclick=\"x()\" class=\"c\">a<script>bad()</script></p>")));
    EXPECT_NE(built.find("<p class=\"c\">a</p>"), std::string::npos) << built;
    EXPECT_EQ(built.find("script"), std::string::npos);
    const CfHtmlOffsets o = parseCfHtml(built);
    EXPECT_EQ(o.endFragment - o.startFragment, static_cast<std::int64_t>(std::string("<p class=\"c\">a</p>").size()));
}

}  // namespace
}  // namespace host::clipboard
