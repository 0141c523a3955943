// The platform calls of the WebDAV server besides sockets: the HTTP date parser that PROPPATCH
// uses and the ordinal ignore-case comparison of MOVE's case-only renames.
// Windows: WinHttpTimeToSystemTime and CompareStringOrdinal; Linux: the portable date parser and
// the generated simple-uppercase table (the same table Windows' ordinal comparison folds with).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace host::drive::webdav {

struct DavPlatformAccess {
    // Milliseconds since 1970 of an HTTP date of 1 to 64 bytes; none before 1970 or unparsable.
    std::function<std::optional<std::int64_t>(std::string_view text)> parseHttpDate;
    // Equal length in UTF-16 units and equal after simple upper-casing, unit by unit.
    std::function<bool(std::u16string_view a, std::u16string_view b)> equalIgnoringCase;
};

DavPlatformAccess windowsDavPlatformAccess();
DavPlatformAccess linuxDavPlatformAccess();
const DavPlatformAccess& sharedDavPlatformAccess();

// The simple upper-case mapping of one UTF-16 unit from the generated table (itself when none).
char16_t simpleUppercase(char16_t unit);
bool equalIgnoringCaseByTable(std::u16string_view a, std::u16string_view b);

}  // namespace host::drive::webdav
