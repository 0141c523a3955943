// The Linux binding of the host update files with the calls of its state file's move given, so
// a test can see that the file is flushed before the move and the move after it.
#pragma once

#include "foundation/files/linux/durable_move.h"
#include "update/host_update.h"

namespace host {

HostUpdateFiles linuxHostUpdateFiles(const LinuxMoveCalls& calls);

}  // namespace host
