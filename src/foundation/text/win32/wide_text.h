// UTF-16 text at the Windows boundary: portable code holds std::u16string, the W functions
// take wchar_t, which is a 16-bit UTF-16 unit on Windows.
#pragma once

#include <string>
#include <string_view>

namespace host {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wchar_t is a UTF-16 unit");

inline const wchar_t* asWide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

inline std::u16string fromWide(std::wstring_view text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.data()), text.size());
}

}  // namespace host
