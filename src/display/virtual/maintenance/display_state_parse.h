// Reading the display state from the display helper's JSON (the form in which the helper, the
// worker and the service exchange it), and the one reader of the helper's signed numbers.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"

namespace host {

// object[key] truncated toward zero when it is a number; `fallback` when the member is missing or
// of another kind. A number outside the signed 32-bit range (±1e300, NaN) makes the whole answer
// malformed: throws std::runtime_error("Invalid display helper number").
std::int32_t readHelperInt32(const Json& object, std::string_view key, std::int32_t fallback);
// The same for an unsigned 32-bit member such as a process exit code (NTSTATUS codes lie above
// 2^31): a number outside 0..4294967295 after truncation is malformed.
std::uint32_t readHelperUint32(const Json& object, std::string_view key, std::uint32_t fallback);

// Members of another kind read as their defaults; "foreignDeviceCount" defaults to 1 and a
// negative count is malformed like an out-of-range number. Only "virtual" entries with a one- or
// two-digit id, a frame buffer size and a "\\.\DISPLAY" name are kept, at most 16. Throws
// "Invalid UTF8 text" for a device name that is not UTF-8.
DisplayState parseDisplayState(const Json& object);

// The state of "no status could be read": never ready (one foreign device).
DisplayState emptyDisplayState();

}  // namespace host
