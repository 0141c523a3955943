// Whether the calling thread can see what the user sees: capture and input injection work only
// while the thread's desktop is the interactive input desktop of a user session.
#pragma once

namespace host {

// True when the process runs in a session other than 0, the input desktop can be opened for
// reading, its name is not "Winlogon" and it is the calling thread's desktop (names compared
// without regard to case). False on any failure. Never throws.
bool isInputDesktopCurrent();

// True when the input desktop can be opened and is named "Default": the user's desktop, not
// the lock or sign-in screen. Never throws.
bool isDefaultInputDesktop();

}  // namespace host
