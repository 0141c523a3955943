// The default-printer helper process that the host executable runs in a user's session.
#pragma once

namespace host::print {

// "--print-default": makes the redirected printer the user's default. Returns the exit code.
int printDefaultHelper();

}  // namespace host::print
