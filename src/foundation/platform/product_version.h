// The version of this build of every program of the product: sent to the broker, compared by
// the updater, and part of install paths, installer names and package folders. Versions are
// compared with parseVersionTriple (foundation/text/json_members.h).
#pragma once

#include <string_view>

namespace host {

inline constexpr std::string_view kProductVersion = "1.0.0";

}  // namespace host
