// The platform behind the display scale: the display configuration's relative DPI steps of a
// source (device information requests -3 and -4) and the user's display-scale.state.
#pragma once

#include <filesystem>

#include "display/scale/display_scale.h"

namespace host {

// The five slots bound to the platform.
DisplayScaleAccess nativeDisplayScaleAccess();

// Zorvane\Host\display-scale.state in the user's local application data. Throws when the
// folder cannot be found.
std::filesystem::path displayScaleStatePath();

}  // namespace host
