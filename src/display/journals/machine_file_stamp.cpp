#include "display/journals/machine_file_stamp.h"

namespace host {

// The stamp reader of the native display journals is not part of this build: no file has a
// stamp, which callers treat as "unknown" (an empty stamp equals another empty stamp).
std::optional<MachineFileStamp> readMachineFileStamp(const std::u16string&) { return std::nullopt; }

}  // namespace host
