// The display reason codes that may leave the host, and the first reason that stops a viewport
// change for a session. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/diagnostics/display_state.h"

namespace host {

// The code reported to clients: the native display, viewport and driver codes are kept,
// "native_display_activation_pending" becomes "native_display_change_pending", a mode catalog
// code is kept and anything else becomes "viewport_probe_failed".
std::string displayFailureCode(std::string_view code);

// The code itself when it belongs to the mode catalog's vocabulary, else "mode_catalog_failed".
std::string modeCatalogFailureCode(std::string_view code);

// The first reason that blocks a viewport change, or the empty text. interactive: the session is
// unlocked; desktopAvailable: the last probe found its desktop; console: it is the active console
// session and the active user session.
std::string viewportBlockingReason(const DisplayState& state, bool interactive, bool desktopAvailable,
                                   bool console);

// ,"modes":[{"width":W,"height":H,"refreshRate":60}] for a valid size; sizes wider than 3840 or
// taller than 2160 are announced as 1920 x 1080. Empty for an invalid size.
std::string monitorModesJson(std::uint32_t width, std::uint32_t height);

}  // namespace host
