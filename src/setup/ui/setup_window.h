// The setup program's windowed modes (install, update, self-tests, previews), which the entry
// hands over once it has checked administrator rights and read the update hand-off.
#pragma once

#include <optional>

#include "setup/engine/setup_arguments.h"
#include "setup/engine/update_handoff.h"

namespace host::setup {

// The process exit code. Without windows (the Linux build) it says so and answers 1.
int runSetupWindow(const SetupCommand& command, const std::optional<UpdateHandoffRecord>& handoff);

}  // namespace host::setup
