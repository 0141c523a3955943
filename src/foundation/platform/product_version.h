// The version of this build of every program of the product: sent to the broker, compared by
// the updater, and part of install paths, installer names and package folders. Versions are
// compared with parseVersionTriple (foundation/text/json_members.h).
#pragma once

#include <cstddef>
#include <string_view>

namespace host {

inline constexpr std::string_view kProductVersion = "1.0.0";

// The HTTP and WebSocket user agent of every connection to the broker.
inline constexpr std::u16string_view kProductUserAgent = u"ZorvaneHost/1.0.0";

namespace product_version_detail {
constexpr bool userAgentNamesVersion() {
    constexpr std::u16string_view prefix = u"ZorvaneHost/";
    if (kProductUserAgent.size() != prefix.size() + kProductVersion.size()) return false;
    for (std::size_t i = 0; i < kProductVersion.size(); ++i)
        if (kProductUserAgent[prefix.size() + i] != static_cast<char16_t>(kProductVersion[i])) return false;
    return kProductUserAgent.substr(0, prefix.size()) == prefix;
}
}  // namespace product_version_detail
static_assert(product_version_detail::userAgentNamesVersion(), "the user agent names another version");

}  // namespace host
