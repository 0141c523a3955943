/*
 * Fills the WebDAV platform table with the Windows calls: WinHTTP for HTTP dates and the system's
 * ordinal comparison for text. A date passes only when the portable parser reads the same time, so
 * any disagreement ends as no date. The table is built at the first use and then shared by
 * reference.
 */
#include <windows.h>
#include <winhttp.h>

#include "drive/webdav/dav_platform.h"
#include "drive/webdav/dav_text.h"
#include "foundation/text/text.h"

namespace host::drive::webdav {

DavPlatformAccess windowsDavPlatformAccess() {
    DavPlatformAccess a;
    a.parseHttpDate = [](std::string_view text) -> std::optional<std::int64_t> {
        // WinHTTP fills what it cannot read with the current time (Wine's reads only the RFC 1123
        // form): a time is applied only when WinHTTP and the portable parser read the same one.
        const std::optional<std::int64_t> portable = parseHttpDatePortable(text);
        if (!portable) return std::nullopt;
        const std::optional<std::u16string> wide = tryToWide(text);
        if (!wide) return std::nullopt;
        SYSTEMTIME time{};
        FILETIME file{};
        if (!::WinHttpTimeToSystemTime(reinterpret_cast<LPCWSTR>(wide->c_str()), &time) ||
            !::SystemTimeToFileTime(&time, &file))
            return std::nullopt;
        const std::uint64_t ticks = (static_cast<std::uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
        // FILETIME counts 100 ns ticks from 1601, and kEpoch is the start of 1970 in those ticks.
        // Earlier times give none, and kEpoch + 10000000 gives 1000 ms.
        constexpr std::uint64_t kEpoch = 116444736000000000ull;
        if (ticks < kEpoch) return std::nullopt;
        const auto ms = static_cast<std::int64_t>((ticks - kEpoch) / 10000);
        if (ms != *portable) return std::nullopt;
        return ms;
    };
    a.equalIgnoringCase = [](std::u16string_view x, std::u16string_view y) {
        if (x.size() != y.size()) return false;
        // An empty view may hold a null pointer, which CompareStringOrdinal refuses, so two empty
        // texts are answered here.
        if (x.empty()) return true;
        return ::CompareStringOrdinal(reinterpret_cast<LPCWCH>(x.data()), static_cast<int>(x.size()),
                                      reinterpret_cast<LPCWCH>(y.data()), static_cast<int>(y.size()),
                                      TRUE) == CSTR_EQUAL;
    };
    return a;
}

const DavPlatformAccess& sharedDavPlatformAccess() {
    static const DavPlatformAccess access = windowsDavPlatformAccess();
    return access;
}

}  // namespace host::drive::webdav
