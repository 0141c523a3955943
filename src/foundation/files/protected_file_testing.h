// The protected files' calls, passed on to a real access and recorded in order: "write",
// "flush", "rename" (of an open file) and "move" (moveReplace).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/files/protected_file.h"

namespace host {

ProtectedFileAccess recordedProtectedFiles(ProtectedFileAccess inner, std::shared_ptr<std::vector<std::string>> calls);

}  // namespace host
