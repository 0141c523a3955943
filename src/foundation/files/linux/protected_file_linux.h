// The Linux binding of the protected files, whose moves and folder flushes go through the given
// calls of a durable move (tests record them or make them fail).
#pragma once

#include "foundation/files/linux/durable_move.h"
#include "foundation/files/protected_file.h"

namespace host {

ProtectedFileAccess linuxProtectedFileAccess();
ProtectedFileAccess linuxProtectedFileAccess(const LinuxMoveCalls& calls);

}  // namespace host
