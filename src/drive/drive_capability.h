// Whether drive redirection can be offered, for the host capabilities.
#pragma once

namespace host {

// The WinFsp file system is installed or the WebClient service can run.
bool driveRedirectionAvailable();
// The WinFsp file system is installed.
bool driveFileSystemAvailable();

}  // namespace host
