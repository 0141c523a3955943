// Staging the clipboard's virtual files (files that exist only inside another program's data
// object) into the storage folder comes with the storage and the OLE data objects of the
// receiving side. Until then a clipboard that holds only virtual files is answered as a format
// this host cannot send.
#include <stdexcept>

#include "clipboard/model/snapshot.h"

namespace zorvane::clipboard {

std::shared_ptr<StagedSource> stageClipboardFiles(const StageSettings&) {
    throw std::runtime_error("unsupported_clipboard_format");
}

}  // namespace zorvane::clipboard
