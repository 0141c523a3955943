// The settings window is a Windows program; its model is tested natively.
#include <stdexcept>
#include <string>

#include "ui/settings_modes.h"

namespace host {

int settingsWindowSelfTest(const std::u16string&, double) {
    throw std::runtime_error("--settings-selftest is not available in this build");
}

}  // namespace host
