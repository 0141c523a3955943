/*
 * Filters HTML in one forward scan, where sanitizeHtml picks a branch by the byte after each '<'.
 * Start tags go through readStartTag and are then removed with their content by
 * skipDroppedElement, written again by writeAllowedTag, or skipped with their text left in place.
 * Attribute values are decoded once, judged by urlAllowed, cssValueAllowed or the list of names,
 * and escaped again, so the output is built from decoded text and not from the source bytes. The
 * tables are constant, and no other state outlives a call.
 */
#include "clipboard/model/formats/html_sanitizer.h"

#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/text/text.h"

namespace host::clipboard {
namespace {

using NameSet = std::set<std::string, std::less<>>;

// Looked up with names already lower-cased. Only a name found here is written out, so odd bytes
// inside a tag name never reach the output.
const NameSet& allowedHtmlTags() {
    static const NameSet tags = {
        "a",     "abbr", "b",    "big", "blockquote", "br",     "caption", "center", "cite",   "code",
        "col",   "colgroup", "dd", "del", "dfn",      "div",    "dl",      "dt",     "em",     "font",
        "h1",    "h2",   "h3",   "h4",  "h5",         "h6",     "hr",      "i",      "img",    "ins",
        "kbd",   "li",   "mark", "ol",  "p",          "pre",    "q",       "s",      "samp",   "small",
        "span",  "strike", "strong", "sub", "sup",    "table",  "tbody",   "td",     "tfoot",  "th",
        "thead", "tr",   "tt",   "u",   "ul",         "var"};
    return tags;
}

// These have no end tag. One in the input must not be passed on, because browsers turn "</br>"
// into another line break.
bool isVoidTag(std::string_view name) { return name == "br" || name == "hr" || name == "img" || name == "col"; }

// sanitizeHtml asks this set before the allowed one, so a name placed in both would be dropped.
const NameSet& droppedHtmlElements() {
    static const NameSet elements = {"script", "style",    "object",   "embed",    "iframe", "frame",
                                     "frameset", "noframes", "noembed", "noscript", "applet", "svg",
                                     "math",   "template", "xml",      "head",     "title",  "textarea",
                                     "xmp",    "audio",    "video",    "canvas",   "portal", "plaintext"};
    return elements;
}

// "href", "src" and "style" are absent because writeAllowedTag sends them to their own filters
// first; adding them here would change nothing. Event handlers such as "onclick" fall away simply
// by not being listed.
const NameSet& allowedHtmlAttributes() {
    static const NameSet attributes = {
        "abbr",  "align", "alt",  "bgcolor", "border", "cellpadding", "cellspacing", "class", "color", "colspan",
        "dir",   "face",  "headers", "height", "hspace", "id",        "lang",        "name",  "nowrap", "rowspan",
        "scope", "size",  "span", "start",   "title",  "type",        "valign",      "value", "vspace", "width"};
    return attributes;
}

// Keys are case-sensitive, as entity names are in HTML. A name missing here makes decoding fail
// when it ends in ';', so removing an entry causes whole attributes to be dropped.
const std::unordered_map<std::string_view, char32_t>& htmlEntityTable() {
    static const std::unordered_map<std::string_view, char32_t> table = {
        {"amp", 0x26},    {"lt", 0x3C},     {"gt", 0x3E},       {"quot", 0x22},    {"apos", 0x27},
        {"nbsp", 0xA0},   {"colon", 0x3A},  {"sol", 0x2F},      {"bsol", 0x5C},    {"Tab", 0x09},
        {"NewLine", 0x0A}, {"lpar", 0x28},  {"rpar", 0x29},     {"period", 0x2E},  {"comma", 0x2C},
        {"semi", 0x3B},   {"equals", 0x3D}, {"quest", 0x3F},    {"num", 0x23},     {"percnt", 0x25},
        {"commat", 0x40}, {"excl", 0x21},   {"plus", 0x2B},     {"lowbar", 0x5F},  {"hyphen", 0x2D},
        {"dash", 0x2D},   {"lsqb", 0x5B},   {"rsqb", 0x5D},     {"lbrack", 0x5B},  {"rbrack", 0x5D},
        {"lcub", 0x7B},   {"rcub", 0x7D},   {"lbrace", 0x7B},   {"rbrace", 0x7D},  {"vert", 0x7C},
        {"verbar", 0x7C}, {"grave", 0x60},  {"dollar", 0x24},   {"ast", 0x2A},     {"midast", 0x2A},
        {"hat", 0x5E},    {"tilde", 0x7E},  {"NonBreakingSpace", 0xA0}};
    return table;
}

bool isTagSpace(char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }
bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a digit that isHexDigit accepted. Setting bit 0x20 folds upper case to lower: 'F'
// becomes 'f', which gives 15.
int hexValue(char c) { return isAsciiDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// While `closed` is false the input ended inside the tag and `end` is still 0, so `closed` has to
// be tested before `end` is used.
struct Tag {
    std::string name;  // lower-cased
    std::vector<std::pair<std::string, std::string>> attributes;
    bool closed = false;
    std::size_t end = 0;  // after '>'
};

// Reads the start tag whose name begins at `p`.
Tag readStartTag(std::string_view in, std::size_t p) {
    Tag tag;
    const std::size_t n = in.size();
    const std::size_t nameStart = p;
    while (p < n && !isTagSpace(in[p]) && in[p] != '/' && in[p] != '>') ++p;
    tag.name = asciiLower(in.substr(nameStart, p - nameStart));
    // One attribute per turn. A '/' between attributes is skipped like a space, so "<br/>" gives
    // the name "br" and no attributes.
    for (;;) {
        while (p < n && (isTagSpace(in[p]) || in[p] == '/')) ++p;
        if (p >= n) return tag;
        if (in[p] == '>') {
            tag.closed = true;
            tag.end = p + 1;
            return tag;
        }
        // Taking one byte unconditionally keeps the loop moving: at a '=' the name scan below
        // would otherwise stop at once and never advance.
        const std::size_t attrStart = p++;  // an '=' here is the name's first byte
        while (p < n && !isTagSpace(in[p]) && in[p] != '/' && in[p] != '>' && in[p] != '=') ++p;
        std::string name = asciiLower(in.substr(attrStart, p - attrStart));
        std::string value;
        while (p < n && isTagSpace(in[p])) ++p;
        // Without a '=' the value stays empty and `p` already stands at the next attribute, as in
        // "<td nowrap>".
        if (p < n && in[p] == '=') {
            ++p;
            while (p < n && isTagSpace(in[p])) ++p;
            if (p < n && (in[p] == '"' || in[p] == '\'')) {
                const char quote = in[p];
                const std::size_t close = in.find(quote, p + 1);
                // A '>' inside quotes belongs to the value, so with no closing quote the tag has
                // no end; `closed` stays false and sanitizeHtml stops there.
                if (close == std::string_view::npos) return tag;  // unclosed
                value.assign(in.substr(p + 1, close - p - 1));
                p = close + 1;
            } else {
                const std::size_t valueStart = p;
                while (p < n && !isTagSpace(in[p]) && in[p] != '>') ++p;
                value.assign(in.substr(valueStart, p - valueStart));
            }
        }
        // Attributes past the 64th are still parsed, because the tag's '>' has to be found, but
        // they are not kept. This also bounds the duplicate search in writeAllowedTag.
        if (tag.attributes.size() < 64) tag.attributes.emplace_back(std::move(name), std::move(value));
    }
}

void writeAllowedTag(std::string& out, const Tag& tag) {
    out += '<';
    out += tag.name;
    std::vector<std::string_view> seen;
    for (const auto& [name, value] : tag.attributes) {
        if (name.empty()) continue;
        bool duplicate = false;
        for (std::string_view s : seen) duplicate = duplicate || s == name;
        if (duplicate) continue;
        // The name is taken before its value is judged, so a refused first "href" also blocks a
        // later acceptable one. The views point into `tag`, which outlives this list.
        seen.push_back(name);
        std::string decoded;
        // A value that cannot be decoded costs only its attribute; the tag is still written.
        if (!decodeHtmlEntities(value, decoded)) continue;
        bool pass;
        if (name == "href") {
            pass = tag.name == "a" && urlAllowed(decoded, false);
        } else if (name == "src") {
            pass = tag.name == "img" && urlAllowed(decoded, true);
        } else if (name == "style") {
            pass = cssValueAllowed(decoded);
        } else {
            pass = allowedHtmlAttributes().contains(name);
        }
        if (!pass) continue;
        out += ' ';
        out += name;
        out += "=\"";
        // Escaping undoes exactly one decoding: "a &amp; b" becomes "a & b" and is written as "a
        // &amp; b" again.
        escapeHtmlAttribute(out, decoded);
        out += '"';
    }
    out += '>';
}

}  // namespace

// Changes only A to Z and ignores the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string stripSpacesAndControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // As a signed char, a UTF-8 byte of 0x80 or more would be negative and be removed as if it
        // were a control.
        const auto b = static_cast<unsigned char>(c);
        if (b > 0x20 && b != 0x7F) out += c;
    }
    return out;
}

// One pass from left to right that never rereads its own output, so "&amp;lt;" gives "&lt;" and
// not "<". `value` must not view `out`, which is cleared first, and after a false return `out`
// holds only the part decoded so far.
bool decodeHtmlEntities(std::string_view value, std::string& out) {
    out.clear();
    out.reserve(value.size());
    const std::size_t n = value.size();
    std::size_t p = 0;
    while (p < n) {
        if (value[p] != '&') {
            out += value[p++];
            continue;
        }
        if (p + 1 < n && value[p + 1] == '#') {
            std::size_t q = p + 2;
            const bool hex = q < n && (value[q] == 'x' || value[q] == 'X');
            if (hex) ++q;
            const std::size_t digitsStart = q;
            std::uint32_t cp = 0;
            while (q < n && (hex ? isHexDigit(value[q]) : isAsciiDigit(value[q]))) {
                cp = cp * (hex ? 16u : 10u) + static_cast<std::uint32_t>(hex ? hexValue(value[q]) : value[q] - '0');
                // Tested after each digit, so the next step is at most 0x10FFFF * 16 + 15 and
                // cannot overflow 32 bits however long the number is.
                if (cp > 0x10FFFF) return false;
                ++q;
            }
            // "&#" or "&#x" with no digits is plain text: the '&' is copied and the scan resumes
            // at '#'.
            if (q == digitsStart) {
                out += '&';
                ++p;
                continue;
            }
            // The ';' is optional, so "&#65B" gives "AB".
            if (q < n && value[q] == ';') ++q;
            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
            host::appendUtf8(out, static_cast<char32_t>(cp));
            p = q;
            continue;
        }
        std::size_t q = p + 1;
        while (q < n && (isAsciiLetter(value[q]) || isAsciiDigit(value[q]))) ++q;
        if (q == p + 1) {
            out += '&';
            ++p;
            continue;
        }
        // The whole run of letters and digits is the name. "&lt" alone decodes, but "&ltx" is
        // looked up as "ltx" and stays text.
        const std::string_view name = value.substr(p + 1, q - p - 1);
        const auto found = htmlEntityTable().find(name);
        if (found != htmlEntityTable().end()) {
            host::appendUtf8(out, found->second);
            if (q < n && value[q] == ';') ++q;
            p = q;
            continue;
        }
        // Another reader may know this name and turn it into a character the filters never saw, so
        // the value is refused. Without the ';' it is copied as text, and its '&' is escaped when
        // the attribute is written.
        if (q < n && value[q] == ';') return false;
        out.append(value.substr(p, q - p));
        p = q;
    }
    return true;
}

// The caller's string changes only on success. A round that changes nothing is the proof of
// completion, so at most three levels can be removed: "&amp;amp;colon;" goes to "&amp;colon;",
// "&colon;" and ":", and the fourth round confirms it.
bool decodeHtmlEntitiesFully(std::string& value) {
    std::string current = value;
    for (int round = 1; round <= 4; ++round) {
        std::string next;
        if (!decodeHtmlEntities(current, next)) return false;
        if (next == current) {
            value = std::move(current);
            return true;
        }
        if (round == 4) return false;
        current = std::move(next);
    }
    return false;
}

// Appends to `out` for use between double quotes, which is why a single quote passes unchanged.
// Tabs and line breaks become spaces; other control bytes vanish.
void escapeHtmlAttribute(std::string& out, std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\t':
        case '\n':
        case '\r': out += ' '; break;
        default:
            if (b >= 0x20 && b != 0x7F) out += c;
        }
    }
}

// Judges a copy with every level of references decoded and all spaces and controls removed,
// because browsers ignore tabs and line breaks inside a URL: "java\tscript:" is seen as
// "javascript:". The copy is never written out.
bool urlAllowed(std::string_view value, bool image) {
    std::string decoded(value);
    if (!decodeHtmlEntitiesFully(decoded)) return false;
    const std::string v = stripSpacesAndControls(decoded);
    // Browsers read '\' as '/' in web addresses, so a backslash could move the point where the
    // host begins.
    if (v.empty() || v.find('\\') != std::string::npos) return false;
    if (v[0] == '#') return !image;
    // The colon must come before any '/', '?' or '#'; otherwise it is no scheme separator, and the
    // address is relative and refused, as "/x" or "a/b:c" are.
    const std::size_t first = v.find_first_of(":/?#");
    if (first == std::string::npos || v[first] != ':' || first == 0 || !isAsciiLetter(v[0])) return false;
    const std::string scheme = asciiLower(std::string_view(v).substr(0, first));
    for (char c : scheme)
        if (!(isAsciiLetter(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.')) return false;
    const std::string_view rest = std::string_view(v).substr(first + 1);
    if (scheme == "http" || scheme == "https")
        return rest.size() > 2 && rest.starts_with("//") && rest[2] != '/' && rest[2] != '?' && rest[2] != '#';
    if (scheme == "mailto") return !image && !rest.empty();
    if (scheme == "data") {
        if (!image) return false;
        const std::string lower = asciiLower(rest);
        for (std::string_view type : {"image/png", "image/jpeg", "image/gif", "image/webp"}) {
            // The type must end right there: "image/png;base64,..." passes, while "image/pngx,..."
            // and a bare "image/png" do not.
            if (lower.size() > type.size() && lower.starts_with(type) &&
                (lower[type.size()] == ';' || lower[type.size()] == ','))
                return true;
        }
        return false;
    }
    return false;
}

bool cssValueAllowed(std::string_view value) {
    std::string decoded(value);
    if (!decodeHtmlEntitiesFully(decoded)) return false;
    const std::string v = asciiLower(stripSpacesAndControls(decoded));
    for (std::string_view word : {"url", "image", "expression", "behavior", "binding", "import", "script", "src(",
                                  "@", "\\", "/*", "<", ">", "&", "mso-"})
        if (v.find(word) != std::string::npos) return false;
    return true;
}

std::size_t skipDroppedElement(std::string_view in, std::size_t position, std::string_view tagName) {
    const std::size_t n = in.size();
    // Testing `position` first keeps the unsigned subtraction from wrapping; fewer than two bytes
    // cannot hold "</".
    if (position > n || n - position < 2) return n;
    std::size_t search = position;
    for (;;) {
        const std::size_t open = in.find("</", search);
        if (open == std::string_view::npos) return n;
        const std::size_t nameAt = open + 2;
        const std::size_t after = nameAt + tagName.size();
        // The name must be followed by a delimiter, so "</scriptx>" does not end a script.
        // `tagName` has to be lower case, since only the input is folded. Nesting is not counted:
        // the first match ends the element.
        if (after < n && asciiLower(in.substr(nameAt, tagName.size())) == tagName &&
            (isTagSpace(in[after]) || in[after] == '/' || in[after] == '>')) {
            const std::size_t close = in.find('>', after);
            return close == std::string_view::npos ? n : close + 1;
        }
        search = open + 2;
    }
}

std::string sanitizeHtml(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    const std::size_t n = in.size();
    std::size_t p = 0;
    // Every branch below either moves `p` forward or leaves the loop, which is what guarantees an
    // end.
    while (p < n) {
        const char b = in[p];
        const auto u = static_cast<unsigned char>(b);
        if (b == '<') {
            if (p + 1 >= n) {
                out += "&lt;";
                break;
            }
            const char next = in[p + 1];
            if (next == '!' || next == '?') {
                if (in.substr(p, 4) == "<!--") {
                    // "<!-->" and "<!--->" are complete comments in HTML; looking for "-->" after
                    // them would swallow the text that follows.
                    if (p + 4 < n && in[p + 4] == '>') {
                        p += 5;
                    } else if (in.substr(p + 4, 2) == "->") {
                        p += 6;
                    } else {
                        const std::size_t a = in.find("-->", p + 4);
                        const std::size_t c = in.find("--!>", p + 4);
                        if (a == std::string_view::npos && c == std::string_view::npos) break;
                        // The earlier terminator wins. A missing one is npos, the largest value,
                        // so it loses the comparison.
                        p = (a <= c) ? a + 3 : c + 4;
                    }
                } else {
                    const std::size_t close = in.find('>', p + 2);
                    if (close == std::string_view::npos) break;
                    p = close + 1;
                }
                continue;
            }
            if (next == '/') {
                std::size_t q = p + 2;
                while (q < n && !isTagSpace(in[q]) && in[q] != '/' && in[q] != '>') ++q;
                const std::string name = asciiLower(in.substr(p + 2, q - p - 2));
                const std::size_t close = in.find('>', q);
                // Anything between the name and '>' is ignored. With no '>' the rest of the input
                // is consumed, yet an allowed end tag is still written: "x</b" gives "x</b>".
                p = close == std::string_view::npos ? n : close + 1;
                if (!name.empty() && isAsciiLetter(name[0]) && allowedHtmlTags().contains(name) && !isVoidTag(name)) {
                    out += "</";
                    out += name;
                    out += '>';
                }
                continue;
            }
            if (isAsciiLetter(next)) {
                const Tag tag = readStartTag(in, p + 1);
                if (!tag.closed) break;
                if (droppedHtmlElements().contains(tag.name)) {
                    // HTML has no end tag for this element: everything after it is its content, so
                    // the output stops here.
                    if (tag.name == "plaintext") break;
                    p = skipDroppedElement(in, tag.end, tag.name);
                } else {
                    if (allowedHtmlTags().contains(tag.name)) writeAllowedTag(out, tag);
                    p = tag.end;
                }
                continue;
            }
            // Before a digit, a space or another '<' this is no tag, so it is kept as text and
            // only this one byte is consumed.
            out += "&lt;";
            ++p;
            continue;
        }
        if (b == '>') {
            out += "&gt;";
        } else if (u <= 0x08 || u == 0x0B || u == 0x0C || (u >= 0x0E && u <= 0x1F) || u == 0x7F) {
            // dropped
        } else {
            // A '&' in text is copied as it stands, since a reference there can only yield
            // characters, never a tag. Tab, line feed and carriage return also arrive here and are
            // kept.
            out += b;
        }
        ++p;
    }
    return out;
}

}  // namespace host::clipboard
