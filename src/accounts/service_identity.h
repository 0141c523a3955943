// Which executable the host service really runs: derived from its configuration the way the
// service manager would start it, refusing anything but an own-process LocalSystem service
// started as "<absolute path>\ZorvaneHost.exe" --service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace host {

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;

// The executable path of the service. Throws "Local broker service identity unavailable" for
// another type or account, "Local broker service executable unavailable" for any other
// command line than a quoted absolute drive path of ZorvaneHost.exe followed by " --service".
std::u16string serviceExecutableFromConfig(std::uint32_t serviceType, std::u16string_view account,
                                           std::u16string_view commandLine);

}  // namespace host
