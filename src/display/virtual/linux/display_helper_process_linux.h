// The Linux runner of the display helper, with the calls a machine can refuse and the wait a
// helper's descendants can stretch, so that tests reach those paths.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "display/virtual/display_helper_runner.h"

namespace host {

struct LinuxHelperProcessAccess {
    // pidfd_open for the started helper: its descriptor, or -1 where the kernel offers none.
    std::function<int(pid_t pid)> openPidfd;
    // How long the output reader may go on once the helper and its group have ended; a descendant
    // that left the group and kept the pipe open is not waited for longer.
    std::uint32_t readerGraceMs = 5000;
};
LinuxHelperProcessAccess linuxHelperProcessAccess();

HelperProcessRun runHelperPlatformProcess(const std::u16string& path, const std::u16string& arguments,
                                          std::uint32_t timeoutMs, const LinuxHelperProcessAccess& access);

}  // namespace host
