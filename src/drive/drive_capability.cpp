#include "drive/drive_capability.h"

namespace host {

// Drive redirection is not part of this build.
bool driveRedirectionAvailable() { return false; }
bool driveFileSystemAvailable() { return false; }

}  // namespace host
