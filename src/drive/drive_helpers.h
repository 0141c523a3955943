// The drive redirection helper processes that the host executable runs in a user's session.
#pragma once

namespace host::drive {

// "--drive-mount": maps and unmaps the redirected drive in the user's session; commands arrive
// on standard input and answers leave on standard output. Returns the exit code.
int driveMountHelper();

// "--drive-fs": the user-mode file system helper; length-prefixed frames each way. Returns the
// exit code (0 to 3).
int driveFsHelperEntry();

}  // namespace host::drive
