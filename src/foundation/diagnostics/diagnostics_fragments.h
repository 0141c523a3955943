// Text fragments of the host diagnostics report. Each renders a value the service gathered
// exactly, or refuses it whole, so the report never carries a half-valid object or a reason
// outside its list.
#pragma once

#include <string>
#include <string_view>

#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"

namespace host {

// ,"consoleRecovery":{...} from the console readiness object (exactly its twelve members, a
// known reason, six booleans and five counts of 0..64 in fixed order); empty when refused.
std::string consoleRecoveryFragment(const Json& readiness);

// ,"monitors":[...] of an observed, owned state with at most two valid monitors; empty otherwise.
std::string monitorsFragment(const DisplayState& state, bool observed);

// One of the console recovery reason codes, or the empty text (no reason).
bool isConsoleRecoveryReason(std::string_view reason);

// The reason itself when it is one of the viewport readiness reasons, else
// "viewport_probe_failed".
std::string viewportReasonOrDefault(std::string_view reason);

}  // namespace host
