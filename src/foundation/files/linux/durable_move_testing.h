// The Linux calls of a durable move, done for real and recorded in order as "fsync file",
// "rename", "open folder", "fsync folder" and "close folder".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/files/linux/durable_move.h"

namespace host {

LinuxMoveCalls recordedMoveCalls(std::shared_ptr<std::vector<std::string>> calls);

// The real calls, except that a folder's flush fails with `error` (EIO, as a disk that fails
// its write-back) and leaves the folder unflushed, or, with atOpen, that the folder cannot be
// opened (`error` as from open). Renames and file flushes are real.
LinuxMoveCalls folderFlushFailingMoveCalls(int error, bool atOpen = false);

}  // namespace host
