/*
 * Provides the Linux versions of two URL helpers: one finds the host inside a UTF-16 URL, the
 * other turns a host name into ASCII with libidn2. Both answer nullopt for input they cannot
 * handle, and neither captures anything, so they stay usable after the function that made them
 * returns.
 */
#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "transport/broker_origin.h"
#include "foundation/text/text.h"

namespace host {

UrlAsciiAccess linuxUrlAsciiAccess() {
    UrlAsciiAccess access;
    // The host as a URL cracker sees it: after "scheme://" and any user information, up to the
    // port, path, query or fragment.
    access.crackHost = [](std::u16string_view url) -> std::optional<std::pair<std::size_t, std::size_t>> {
        std::size_t separator = url.find(u"://");
        if (separator == std::u16string_view::npos || separator == 0) return std::nullopt;
        std::size_t start = separator + 3;
        std::size_t end = url.find_first_of(u"/?#", start);
        if (end == std::u16string_view::npos) end = url.size();
        std::u16string_view authority = url.substr(start, end - start);
        // The last '@' counts, and only within the authority, so one in the path is not taken for
        // user information.
        std::size_t at = authority.rfind(u'@');
        if (at != std::u16string_view::npos) {
            start += at + 1;
            authority = authority.substr(at + 1);
        }
        std::size_t hostEnd;
        if (!authority.empty() && authority.front() == u'[') {
            hostEnd = authority.find(u']');
            if (hostEnd == std::u16string_view::npos) return std::nullopt;
            ++hostEnd;
        } else {
            hostEnd = authority.find(u':');
            if (hostEnd == std::u16string_view::npos) hostEnd = authority.size();
        }
        if (hostEnd == 0) return std::nullopt;
        return std::make_pair(start, hostEnd);
    };
    access.idnToAscii = [](std::u16string_view host) -> std::optional<std::u16string> {
        std::string utf8;
        try {
            utf8 = toUtf8(host);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        char* output = nullptr;
        // Transitional processing with STD3 rules matches what IdnToAscii accepts.
        int rc = idn2_to_ascii_8z(utf8.c_str(), &output,
                                  IDN2_NFC_INPUT | IDN2_TRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
        // Takes the library's string before the checks, so that each return below frees it.
        std::unique_ptr<char, decltype(&idn2_free)> holder(output, &idn2_free);
        if (rc != IDN2_OK || output == nullptr) return std::nullopt;
        std::string ascii(output);
        if (ascii.empty()) return std::nullopt;
        return std::u16string(ascii.begin(), ascii.end());
    };
    return access;
}

UrlAsciiAccess platformUrlAsciiAccess() { return linuxUrlAsciiAccess(); }

}  // namespace host
