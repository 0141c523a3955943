/*
 * Fixes the sanitizer's behaviour by exact output. The first test runs whole fragments through
 * sanitizeHtml; the second calls the decoders, the filters and the element skipper directly, where
 * limits such as the number of decoding rounds can be tested alone.
 */
#include "clipboard/model/formats/html_sanitizer.h"

#include <gtest/gtest.h>

#include <string>

namespace host::clipboard {
namespace {

TEST(ClipboardHtmlSanitizer, InputToOutput) {
    // `name` only labels a failing row; the strings are std::string so that a row can be joined
    // from pieces.
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Rows compare bytes, so the form of the output counts too: attributes come back in double
    // quotes, and one without a value gains ="". In "1 < 2 > 0 <<x" the first of the two adjacent
    // '<' is text, while the second opens a tag that never closes and ends the output. The
    // control-byte row is split after \x7F because the following 'b' would be read as part of the
    // hex escape.
    const Case cases[] = {
        {"plain text", "a & b", "a & b"},
        {"stray angle brackets", "1 < 2 > 0 <<x", "1 &lt; 2 &gt; 0 &lt;"},
        {"less-than before a digit", "a<3", "a&lt;3"},
        {"references in text stay", "&amp; &bogus; &lt;", "&amp; &bogus; &lt;"},
        {"event handler dropped, class kept", "<p onclick=\"x()\" class=\"c\">t</p>", "<p class=\"c\">t</p>"},
        {"script with content", "a<script>alert(1)</script>b", "ab"},
        {"script without end", "a<script>alert(1)", "a"},
        {"script end tag with spaces", "a<SCRIPT>x</script >b", "ab"},
        {"plaintext", "a<plaintext>b<b>c", "a"},
        {"unknown tag keeps text", "<blink>x</blink>", "x"},
        {"self-closing br", "a<br/>b", "a<br>b"},
        {"void end tag removed", "a</br></hr></img></col>b", "ab"},
        {"style and iframe", "<style>p{}</style><iframe src=x>y</iframe>z", "z"},
        {"svg and math", "<svg><script>1</script></svg><math>m</math>k", "k"},
        {"comment", "a<!-- c -->b", "ab"},
        {"short comments", "a<!-->b<!--->c", "abc"},
        {"comment closed by --!>", "a<!-- x --!>b", "ab"},
        {"unclosed comment", "a<!-- x", "a"},
        {"doctype", "<!DOCTYPE html>a", "a"},
        {"declaration without end", "a<!x", "a"},
        {"processing instruction", "a<?xml x?>b", "ab"},
        {"unclosed tag ends output", "a<b class=\"x", "a"},
        {"tag cut at end", "a<b", "a"},
        {"lone less-than at end", "a<", "a&lt;"},
        {"control bytes", std::string("a\x01\x0B\x7F") + "b\tc\n", "ab\tc\n"},
        {"two class attributes", "<span class=a class=b>x</span>", "<span class=\"a\">x</span>"},
        {"first duplicate decides", "<a href=\"javascript:x\" href=\"https://ok.example\">l</a>", "<a>l</a>"},
        {"https link", "<a href=\"https://example.com/p?q=1&amp;r=2\">l</a>",
         "<a href=\"https://example.com/p?q=1&amp;r=2\">l</a>"},
        {"fragment link", "<a href=\"#top\">t</a>", "<a href=\"#top\">t</a>"},
        {"mailto", "<a href=\"mailto:a@b.c\">m</a>", "<a href=\"mailto:a@b.c\">m</a>"},
        {"relative link removed", "<a href=\"/x\">r</a>", "<a>r</a>"},
        {"javascript with references", "<a href=\"jav&#x09;ascript&colon;alert(1)\">j</a>", "<a>j</a>"},
        {"javascript with a tab", "<a href=\"java\tscript:alert(1)\">j</a>", "<a>j</a>"},
        {"scheme-relative", "<a href=\"//evil.example\">s</a>", "<a>s</a>"},
        {"href only on a", "<p href=\"https://x.example\">p</p>", "<p>p</p>"},
        {"png data image", "<img src=\"data:image/png;base64,iVBOR\">", "<img src=\"data:image/png;base64,iVBOR\">"},
        {"svg data image", "<img src=\"data:image/svg+xml,<svg/>\">", "<img>"},
        {"fragment image", "<img src=\"#x\">", "<img>"},
        {"https image", "<img src=\"https://img.example/a.png\" alt=\"a\">",
         "<img src=\"https://img.example/a.png\" alt=\"a\">"},
        {"colour style", "<span style=\"color: red\">c</span>", "<span style=\"color: red\">c</span>"},
        {"url in style", "<span style=\"background:url(x)\">c</span>", "<span>c</span>"},
        {"expression in style", "<span style=\"width:expression(1)\">c</span>", "<span>c</span>"},
        {"backslash in style", "<span style=\"color:\\72 ed\">c</span>", "<span>c</span>"},
        {"unknown reference with semicolon", "<span title=\"a &bogus; b\">c</span>", "<span>c</span>"},
        {"amp written back", "<span title=\"a &amp; b\">c</span>", "<span title=\"a &amp; b\">c</span>"},
        {"tab in value becomes a space", "<span title=\"a\tb\">c</span>", "<span title=\"a b\">c</span>"},
        {"quote in value", "<span title='say \"hi\"'>c</span>", "<span title=\"say &quot;hi&quot;\">c</span>"},
        {"attribute without value", "<td nowrap>x</td>", "<td nowrap=\"\">x</td>"},
        {"upper-case tag", "<B>x</B>", "<b>x</b>"},
        {"end tag of unknown", "x</blink>", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitizeHtml(c.in), c.out);
    }
}

TEST(ClipboardHtmlSanitizer, ReferencesAndFilters) {
    std::string out;
    // Covers a decimal and a hexadecimal number, a name ended by the next '&' instead of ';', and
    // a name with capitals.
    EXPECT_TRUE(decodeHtmlEntities("&#65;&#x42;&lt&NewLine;", out));
    EXPECT_EQ(out, "AB<\n");
    // Zero, a surrogate and a number just above the Unicode range each make the call fail, as does
    // the unknown name below.
    EXPECT_FALSE(decodeHtmlEntities("&#0;", out));
    EXPECT_FALSE(decodeHtmlEntities("&#xD800;", out));
    EXPECT_FALSE(decodeHtmlEntities("&#x110000;", out));
    EXPECT_FALSE(decodeHtmlEntities("&unknown;", out));
    // An unknown name without ';' and a number without digits are no references, so both come back
    // unchanged and the call succeeds.
    EXPECT_TRUE(decodeHtmlEntities("&unknown &#x;", out));
    EXPECT_EQ(out, "&unknown &#x;");

    // Each round decodes one level: "&amp;amp;amp;lt;" needs four rounds to reach "<".
    std::string deep = "&amp;amp;amp;colon;";
    // The fourth round still turns "&colon;" into ":", so the call fails although a fifth round
    // would have changed nothing.
    EXPECT_FALSE(decodeHtmlEntitiesFully(deep));
    std::string three = "&amp;amp;colon;";
    // One level less: ":" is reached in the third round and the fourth confirms it.
    EXPECT_TRUE(decodeHtmlEntitiesFully(three));
    EXPECT_EQ(three, ":");
    EXPECT_FALSE(urlAllowed("https&amp;amp;amp;colon;//x", false));
    EXPECT_FALSE(cssValueAllowed("color&amp;amp;amp;colon;red"));

    // The scheme is compared in lower case; the next two lines lack a host and the "//".
    EXPECT_TRUE(urlAllowed("HTTPS://Example.com", false));
    EXPECT_FALSE(urlAllowed("https:///x", false));
    EXPECT_FALSE(urlAllowed("https:", false));
    EXPECT_FALSE(urlAllowed("mailto:", false));
    // The same address can pass as a link and fail as an image, and for data: it is the other way
    // round.
    EXPECT_FALSE(urlAllowed("mailto:a@b", true));
    EXPECT_TRUE(urlAllowed("data:IMAGE/JPEG,xx", true));
    // Without ';' or ',' after the type there is no proper end to the type, so it is refused.
    EXPECT_FALSE(urlAllowed("data:image/png", true));
    EXPECT_FALSE(urlAllowed("data:image/png,x", false));
    EXPECT_FALSE(urlAllowed("vbscript:x", false));
    // "</scriptx>" is passed over because 'x' does not end the name; the result points at the 'y'
    // behind the real end tag.
    EXPECT_EQ(skipDroppedElement("x</scriptx></script>y", 0, "script"), std::string("x</scriptx></script>").size());
    // An input too short to hold "</" gives its own length, which makes the caller stop.
    EXPECT_EQ(skipDroppedElement("x", 0, "script"), 1u);
}

}  // namespace
}  // namespace host::clipboard
