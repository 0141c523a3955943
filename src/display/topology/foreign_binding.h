// The identity of one display path as recovery records keep it: its adapters and ids, and the
// device paths Windows gives for its adapters and its monitor, so that a foreign monitor can be
// recognised again after the adapter LUIDs changed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/platform/display_config.h"

namespace host {

struct NativeForeignBinding {
    std::uint32_t sourceAdapterLow = 0;
    std::int32_t sourceAdapterHigh = 0;
    std::uint32_t targetAdapterLow = 0;
    std::int32_t targetAdapterHigh = 0;
    std::uint32_t source = 0;
    std::uint32_t target = 0;
    std::uint32_t connector = 0;  // connectorInstance; 0 when not obtained
    std::string sourcePath;       // the source adapter's device path
    std::string targetPath;       // the target adapter's device path
    std::string monitorPath;      // the target's monitorDevicePath
    bool complete = false;        // all three texts obtained and none empty

    // Only complete bindings compare, member by member; an incomplete one equals nothing.
    friend bool operator==(const NativeForeignBinding& a, const NativeForeignBinding& b);
};

// A device path as DisplayConfigGetDeviceInfo returns it: 128 UTF-16 units, NUL-terminated
// within them.
using DisplayDevicePathText = std::array<char16_t, 128>;

struct DisplayTargetDeviceName {
    DisplayDevicePathText monitorDevicePath{};
    std::uint32_t connectorInstance = 0;
};

// DisplayConfigGetDeviceInfo's adapter name (type 4) and target name (type 2) requests; nothing
// when the request fails.
struct DisplayDeviceNameAccess {
    std::function<std::optional<DisplayDevicePathText>(DisplayConfigLuid adapter)> adapterName;
    std::function<std::optional<DisplayTargetDeviceName>(DisplayConfigLuid adapter, std::uint32_t target)> targetName;
};

DisplayDeviceNameAccess platformDisplayDeviceNameAccess();

// Never throws: a path whose names cannot be read, or that has a name without its NUL or not
// valid UTF-16, keeps its identity members with no texts and complete false.
NativeForeignBinding describeForeignPath(const DisplayConfigPath& path, const DisplayDeviceNameAccess& access);
NativeForeignBinding describeForeignPath(const DisplayConfigPath& path);

}  // namespace host
