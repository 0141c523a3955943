// libFuzzer target for the CF_HTML parser and the HTML sanitizer.
// Besides crashes and hangs it checks that a rebuilt document parses again with the fixed
// header, and that the sanitised fragment (of the document, or of the whole input taken as a
// fragment) only ever opens allowed tags: every '<' starts an allowed start or end tag.
// Fuzz sources: cf_html.cpp html_sanitizer.cpp text.cpp
// Fuzz options: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "clipboard/model/formats/cf_html.h"
#include "clipboard/model/formats/html_sanitizer.h"

namespace {

const std::set<std::string, std::less<>> kAllowed = {
    "a",    "abbr", "b",    "big",  "blockquote", "br",     "caption", "center", "cite",  "code",  "col",   "colgroup",
    "dd",   "del",  "dfn",  "div",  "dl",         "dt",     "em",      "font",   "h1",    "h2",    "h3",    "h4",
    "h5",   "h6",   "hr",   "i",    "img",        "ins",    "kbd",     "li",     "mark",  "ol",    "p",     "pre",
    "q",    "s",    "samp", "small", "span",      "strike", "strong",  "sub",    "sup",   "table", "tbody", "td",
    "tfoot", "th",  "thead", "tr",  "tt",         "u",      "ul",      "var"};

void checkTags(std::string_view html) {
  for (std::size_t p = html.find('<'); p != std::string_view::npos; p = html.find('<', p + 1)) {
    std::size_t q = p + 1;
    if (q < html.size() && html[q] == '/') ++q;
    std::size_t end = q;
    while (end < html.size() && ((html[end] >= 'a' && html[end] <= 'z') || (html[end] >= '0' && html[end] <= '9'))) ++end;
    if (end >= html.size() || (html[end] != '>' && html[end] != ' ')) std::abort();
    if (!kAllowed.contains(html.substr(q, end - q))) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkTags(host::clipboard::sanitizeHtml(input));
  try {
    const std::vector<std::uint8_t> rebuilt = host::clipboard::buildCfHtml(input);
    const std::string_view text(reinterpret_cast<const char*>(rebuilt.data()), rebuilt.size());
    const host::clipboard::CfHtmlOffsets o = host::clipboard::parseCfHtml(text);
    if (o.startHtml != 105 || o.startFragment != 137 || o.endHtml != static_cast<std::int64_t>(rebuilt.size()))
      std::abort();
    checkTags(text.substr(137, static_cast<std::size_t>(o.endFragment - o.startFragment)));
  } catch (const std::runtime_error&) {
  }
  return 0;
}
