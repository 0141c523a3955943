// The one set of rules every file name and relative path on the clipboard channel passes: names
// of local files before they are offered, names and paths from the remote side before anything
// is created, and names read back from receipts before anything is deleted. Paths on the channel
// are relative with "/" separators; locally their components are joined with "\".
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace host::clipboard {

// Thrown where a path is compared with the Windows limit; its text is always
// "clipboard_path_too_long".
class PathTooLongError : public std::runtime_error {
public:
    PathTooLongError(std::uint64_t length, std::uint64_t limit);
    std::uint64_t length;  // UTF-16 units of the offending path
    std::uint64_t limit;   // the largest length allowed there
};

inline constexpr std::uint64_t kWindowsPathLimit = 259;

// 1..255 units, not "." or "..", no trailing '.' or space, none of <>:"/\|?*, no unit below
// 0x20, valid UTF-16, and not a reserved device name. Never throws.
bool isSafeFileName(std::u16string_view name);

// The "/" path as a "\" path. Throws "clipboard_selected_file_unavailable" (empty path or an
// unsafe component), "clipboard_path_too_long" (a plain runtime error: the path over maxLength
// or a component of 256 units or more) or "clipboard_depth_limit".
std::u16string windowsRelativePath(std::u16string_view path, std::uint64_t maxLength, std::uint64_t maxDepth);

// The name upper-cased unit by unit as the system does (CharUpperBuffW on Windows): the key
// under which two names are the same name.
std::u16string upperCaseName(std::u16string_view name);
// Upper-case copies compared as unsigned 16-bit units, a prefix first.
bool upperNameLess(std::u16string_view a, std::u16string_view b);

// The platform's upper-casing of a buffer in place (win32/: CharUpperBuffW; linux/: the C.UTF-8
// locale's towupper per unit, surrogates unchanged).
void upperCaseUnitsInPlace(std::u16string& text);

}  // namespace host::clipboard
