// The USB redirection's start-up check of the installed USB/IP driver.
#pragma once

namespace host {

// Checks the installed driver package and reports what it found; ends by itself. USB
// redirection is not part of this build yet: there is no driver to check and it ends at once.
void usbDriverCheckThread();

}  // namespace host
