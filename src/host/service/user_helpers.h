// The helpers that the service runs in a user's session through the drive redirection's
// launcher, for the subsystems that cannot include it: today the default-printer switch.
#pragma once

#include "drive/helpers/user_helper.h"

namespace host {

// Printing's helper runs go through `start` (the platform launcher of this executable when not
// given) from now on.
void installUserHelperLauncher();
void installUserHelperLauncher(drive::UserHelperStarter start);

}  // namespace host
