// Runs ZorvaneDisplay for one operation: its standard output (one JSON object, at most 64 KiB)
// and exit code, within a time-out, with no handle of the host but its three standard ones.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/text/json.h"

namespace host {

inline constexpr std::size_t kDisplayHelperOutputCap = 65536;

struct DisplayHelperOutput {
    std::uint32_t exitCode = 1;
    bool timedOut = false;
    Json output;  // null when nothing was written; {} after a time-out without usable output
};

// What one platform run of the helper gave back.
struct HelperProcessRun {
    std::uint32_t exitCode = 1;
    bool timedOut = false;
    bool overflow = false;
    std::string bytes;
};

// Starts the program with standard input on the null device and standard output and error on one
// pipe, waits up to timeoutMs (then ends it with 1460) and drains the pipe. Throws when it cannot
// start.
HelperProcessRun runHelperPlatformProcess(const std::u16string& path, const std::u16string& arguments,
                                          std::uint32_t timeoutMs);

// "ZorvaneDisplay.exe" (on Linux the built program has no suffix).
const char* displayHelperFileName();

// Refused with "native_display_legacy_operation_blocked" while the native provider is on, and
// with "Display helper unavailable" when path is no regular file.
DisplayHelperOutput runDisplayHelperProcess(const std::u16string& path, const std::u16string& arguments,
                                            std::uint32_t timeoutMs);
// One of the fixed operations ("status", "topology 1", ...) of the helper beside the host
// executable; anything else throws "Invalid display helper operation".
DisplayHelperOutput runDisplayHelper(const std::u16string& operation, std::uint32_t timeoutMs);
// The worker's "viewport" run for one owned display: a \\.\DISPLAY name with 1 to 8 digits, a
// valid display size (a negative side counts as 0) and 1 to 75000 ms, else "Invalid owned
// viewport target"; the refresh rate is always 60.
DisplayHelperOutput runHelperViewport(const std::u16string& deviceName, std::int32_t width, std::int32_t height,
                                      std::uint32_t timeoutMs);
// Its argument text: "viewport", the quoted name, the width, the height and 60; throws as above.
std::u16string helperViewportArguments(const std::u16string& deviceName, std::int32_t width, std::int32_t height);
// The parse step on its own: 65536 bytes at most, one JSON value.
DisplayHelperOutput displayHelperOutputFrom(const HelperProcessRun& run);

}  // namespace host
