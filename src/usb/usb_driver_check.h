// The USB redirection's start-up check of the virtual host controller, run once by the service
// on its own thread.
#pragma once

namespace host {

// With the recorded controller running, plugs out the devices a previous run left imported and
// logs how many; installs nothing. Never throws.
void usbDriverCheckThread();

}  // namespace host
