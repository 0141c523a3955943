// The Linux calls of a durable move, done for real and recorded in order as "fsync file",
// "rename", "open folder", "fsync folder" and "close folder".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/files/linux/durable_move.h"

namespace host {

LinuxMoveCalls recordedMoveCalls(std::shared_ptr<std::vector<std::string>> calls);

}  // namespace host
