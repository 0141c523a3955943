// The Linux binding of the clipboard's transfer files with the calls of its moves given, so a
// test can see that a move is flushed after it.
#pragma once

#include "clipboard/model/files/transfer_files.h"
#include "foundation/files/linux/durable_move.h"

namespace host::clipboard {

TransferFileAccess linuxTransferFileAccess(const LinuxMoveCalls& calls);

}  // namespace host::clipboard
