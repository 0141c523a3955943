// The Windows runner of the display helper, with the calls a machine can refuse, so that tests
// reach those paths.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "display/virtual/display_helper_runner.h"

namespace host {

struct WindowsHelperProcessAccess {
    // Places the suspended helper in the job that ends with the run; false with the thread's last
    // error set.
    std::function<BOOL(HANDLE job, HANDLE process)> assignProcessToJobObject;
};
WindowsHelperProcessAccess windowsHelperProcessAccess();

HelperProcessRun runHelperPlatformProcess(const std::u16string& path, const std::u16string& arguments,
                                          std::uint32_t timeoutMs, const WindowsHelperProcessAccess& access);

}  // namespace host
