// The CF_HTML document ("HTML Format" on the clipboard and the "html" item on the channel): a
// header of byte offsets followed by an HTML document that marks the copied fragment. Every
// document taken in is parsed, its fragment cut out, checked, sanitised and wrapped in a new
// document with a fixed header; nothing else of it survives.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace host::clipboard {

inline constexpr std::size_t kMaxCfHtmlBytes = 67108864;
inline constexpr std::size_t kCfHtmlHeaderBytes = 105;
inline constexpr char kCfHtmlPrefix[] = "<html><body><!--StartFragment-->";
inline constexpr char kCfHtmlSuffix[] = "<!--EndFragment--></body></html>";

struct CfHtmlOffsets {
    std::int64_t startHtml = 0;
    std::int64_t endHtml = 0;
    std::int64_t startFragment = 0;
    std::int64_t endFragment = 0;
};

// Throws "clipboard_html_invalid" on any fault (size, NUL byte, invalid UTF-8, header values,
// missing or repeated offsets, offsets out of order or outside the document).
CfHtmlOffsets parseCfHtml(std::string_view document);

// The rebuilt document (no terminating NUL). Throws "clipboard_html_invalid".
std::vector<std::uint8_t> buildCfHtml(std::string_view document);

// The same in two steps, so that a large document is rebuilt straight into the block that holds
// it: the checked document's sanitised fragment ("clipboard_html_invalid"), then the size of the
// rebuilt document around a fragment (checked against the limit: "clipboard_html_invalid") and
// that document written into room of that size.
std::string sanitizedCfHtmlFragment(std::string_view document);
std::size_t cfHtmlDocumentBytes(std::size_t fragmentBytes);
void writeCfHtmlDocument(std::string_view fragment, std::uint8_t* out);

// Well-formed UTF-8 as the system's strict conversion accepts it (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool isWellFormedUtf8(std::string_view text);

}  // namespace host::clipboard
