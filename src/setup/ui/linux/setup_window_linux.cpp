#include <cstdio>

#include "setup/ui/setup_window.h"

namespace host::setup {

int runSetupWindow(const SetupCommand&, const std::optional<UpdateHandoffRecord>&) {
    std::fputs("ZorvaneHostSetup: the setup window needs Windows\n", stderr);
    return 1;
}

}  // namespace host::setup
