// The recovery section of the host diagnostics report: the native recovery inventory, checked
// member by member against what the inventory can hold and written again in a fixed order. Any
// doubt drops the whole section.
#pragma once

#include <string>
#include <string_view>

#include "foundation/text/json.h"

namespace host {

// The recovery trace's step names, in slot order.
inline constexpr std::string_view kRecoveryStepNames[7] = {"path",       "blocker", "quiescent", "ledger",
                                                          "retirement", "worker",  "hold"};

// The step's outcome texts contain `text`; slot 0 to 6.
bool isRecoveryStepOutcome(std::size_t slot, std::string_view text);
// `text` when it is one of the slot's outcomes, else "none" for "path" and "failed" for the rest.
std::string recoveryReasonText(std::size_t slot, std::string_view text);

// ,"recovery":{...} or the empty text (null inventory, not an object, any member out of place).
std::string nativeRecoveryDiagnosticsJson(const Json* inventory);

}  // namespace host
