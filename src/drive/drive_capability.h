// Whether drive redirection can be offered, for the host capabilities; the machine is asked at
// most once per 30 s.
#pragma once

namespace host {

// The WinFsp file system is installed or the WebClient service exists and is not disabled.
bool driveRedirectionAvailable();
// The WinFsp file system is installed.
bool driveFileSystemAvailable();

}  // namespace host
