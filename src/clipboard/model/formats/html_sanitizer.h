// The HTML sanitizer: turns the fragment of a CF_HTML document into a conservative subset of
// HTML. Text and a fixed set of formatting and table tags with a fixed set of attributes stay;
// script-like and embedded elements go with their content; every other tag goes and its text
// stays; links, image sources and inline styles are filtered; no raw angle bracket is ever
// written in text. One forward scan, no tree, no tag balancing; it never fails: on input it
// cannot finish reading it returns what it produced so far. Input and output are UTF-8 bytes.
#pragma once

#include <string>
#include <string_view>

namespace host::clipboard {

std::string sanitizeHtml(std::string_view fragment);

// Decodes character references once into out; false for a reference that must not be decoded
// (a number above U+10FFFF, 0 or a surrogate; an unknown name followed by ';').
bool decodeHtmlEntities(std::string_view value, std::string& out);
// Decodes until the text stops changing; false on a failure or when a fourth round still changes
// it.
bool decodeHtmlEntitiesFully(std::string& value);
void escapeHtmlAttribute(std::string& out, std::string_view value);
// Links (image false) accept http(s) with a host, mailto and "#..."; images (true) accept
// http(s) with a host and data: of image/png, image/jpeg, image/gif, image/webp.
bool urlAllowed(std::string_view value, bool image);
bool cssValueAllowed(std::string_view value);
// The position after the element's end tag, or the input's end when there is none.
std::size_t skipDroppedElement(std::string_view input, std::size_t position, std::string_view tagName);
std::string asciiLower(std::string_view text);
std::string stripSpacesAndControls(std::string_view text);

}  // namespace host::clipboard
