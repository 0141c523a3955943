// The simulated desktop's text caret: $ROOT/machine/caret.json holds the focused application's
// caret rectangle in virtual-screen pixels, {"left":L,"top":T,"right":R,"bottom":B}, or {} (or
// no file) when no window shows a caret. The caret watch polls it as it polls the GUI thread's
// caret on Windows; the simulation has no caret events.
#pragma once

#include <optional>

#include "input/input_records.h"

namespace host {

std::optional<InputRect> readSimulatedCaret();

}  // namespace host
