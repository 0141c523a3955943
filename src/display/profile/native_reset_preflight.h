// The ordered checks that decide whether a native reset may run: nothing may use the display.
// Each check is one step of the reply; the first failed gate stops the list. Every refusal is a
// failed step, never an exception; an access function's exception leaves to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "display/profile/native_reset_messages.h"
#include "foundation/text/json.h"

namespace host {

struct NativeResetPreflight {
    std::string pendingHold;  // "none" when nothing is pending
    std::string sdk;          // "absent" when the driver holds no recorded lease
};

struct NativeResetCommit {
    bool ready = false;
    std::vector<NativeResetStep> steps;
    std::uint64_t moved = 0;
};

struct NativeResetAccess {
    std::function<std::string()> sessionState;  // empty: idle
    std::function<NativeResetPreflight()> preflight;
    std::function<std::optional<NativeResetConsoleResult>()> console;
    std::function<NativeResetCommit()> commit;
};

bool sessionsStep(const NativeResetAccess& access, std::vector<NativeResetStep>& steps);
bool nativeResetPreflight(const Json& request, const NativeResetAccess& access, std::vector<NativeResetStep>& steps,
                          std::uint64_t& moved);
// Appends the failed step and renders the refused reset's reply into `out`.
void failWithStep(std::vector<NativeResetStep>& steps, std::string& out, const std::string& name,
                  const std::string& code);

}  // namespace host
