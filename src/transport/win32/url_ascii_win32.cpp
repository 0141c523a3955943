#include <windows.h>
#include <winhttp.h>

#include "transport/broker_origin.h"

namespace host {

UrlAsciiAccess windowsUrlAsciiAccess() {
    UrlAsciiAccess access;
    access.crackHost = [](std::u16string_view url) -> std::optional<std::pair<std::size_t, std::size_t>> {
        std::wstring text(url.begin(), url.end());
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        parts.dwHostNameLength = static_cast<DWORD>(-1);  // point into the text, host only
        if (!WinHttpCrackUrl(text.c_str(), static_cast<DWORD>(text.size()), 0, &parts)) {
            return std::nullopt;
        }
        if (parts.lpszHostName == nullptr || parts.dwHostNameLength == 0) return std::nullopt;
        return std::make_pair(static_cast<std::size_t>(parts.lpszHostName - text.c_str()),
                              static_cast<std::size_t>(parts.dwHostNameLength));
    };
    access.idnToAscii = [](std::u16string_view host) -> std::optional<std::u16string> {
        const auto* input = reinterpret_cast<const wchar_t*>(host.data());
        int count = IdnToAscii(IDN_USE_STD3_ASCII_RULES, input, static_cast<int>(host.size()), nullptr, 0);
        if (count <= 0) return std::nullopt;
        std::u16string output(static_cast<std::size_t>(count), u'\0');
        int written = IdnToAscii(IDN_USE_STD3_ASCII_RULES, input, static_cast<int>(host.size()),
                                 reinterpret_cast<wchar_t*>(output.data()), count);
        if (written != count) return std::nullopt;
        return output;
    };
    return access;
}

UrlAsciiAccess platformUrlAsciiAccess() { return windowsUrlAsciiAccess(); }

}  // namespace host
