// Modes whose subsystem is not part of this build yet. Each fails with a clear error; the
// subsystem that provides a mode defines its entry function and removes its stub here.
#include <stdexcept>
#include <string>

#include "host/entry/mode_entries.h"

namespace host {
namespace {

[[noreturn]] void unavailable(const char* mode) {
    throw std::runtime_error(std::string(mode) + " is not available in this build");
}

}  // namespace

int settingsWindowSelfTest(const std::u16string&, double) { unavailable("--settings-selftest"); }

namespace drive {
int driveMountHelper() { unavailable("--drive-mount"); }
}  // namespace drive

}  // namespace host
