// The one JSON text of a DisplayState that every display answer of the worker carries: members
// in a fixed order, no white space, the error passed through the client-facing failure codes.
#pragma once

#include <string>

#include "foundation/diagnostics/display_state.h"

namespace host {

// Throws std::runtime_error("Invalid Unicode text") when a device name is not valid text.
std::string displayStateJson(const DisplayState& state);

}  // namespace host
