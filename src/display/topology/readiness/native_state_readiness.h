// Whether the service's native display snapshot describes a finished, verified activation, so
// that its signature can key what the service knows about the console.
#pragma once

#include <functional>
#include <string>

#include "foundation/text/json.h"

namespace host {

// True when "activationVerified" is true, "configurationPending" and "recoveryRequired" false
// (all three booleans) and `signature` (the native display service's snapshot signature) gives a
// non-empty text. Never throws.
bool nativeDisplayStateReady(const Json& snapshot, const std::function<std::string(const Json&)>& signature);

}  // namespace host
