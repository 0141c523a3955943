// The simulated machine's Local AppData of the process's user: $ROOT/users/<name>/AppData/Local.
#include <pwd.h>
#include <unistd.h>

#include "clipboard/model/files/clipboard_storage.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/text/text.h"

namespace host::clipboard {

std::u16string clipboardLocalStorageFolder() {
    const passwd* entry = ::getpwuid(::geteuid());
    const std::string user = entry != nullptr && entry->pw_name != nullptr && entry->pw_name[0] != '\0'
                                 ? std::string(entry->pw_name)
                                 : "uid" + std::to_string(::geteuid());
    return host::toWide((host::linuxUserDir(user) / "AppData" / "Local" / "Zorvane" / "ClipboardTransfers").string());
}

}  // namespace host::clipboard
