// A stream profile left by the older native display path becomes display v2 state, so that the
// display v2 restore can still put the console display back.
#pragma once

#include <optional>
#include <string_view>

#include "display/v2/v2_state.h"

namespace host {

// Nothing for a restored profile or one that switched no console off; a profile that does not
// parse throws its reader's error.
std::optional<DisplayV2State> migrateStreamProfileToDisplayV2(std::string_view profileText);

}  // namespace host
