#include "clipboard/model/files/local_files.h"

namespace host::clipboard {

const LocalFileAccess& sharedLocalFileAccess() {
    static const LocalFileAccess access = platformLocalFileAccess();
    return access;
}

bool isWindowsAbsolutePath(std::u16string_view path) {
    auto separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
    if (path.size() >= 3 && ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')) &&
        path[1] == u':' && separator(path[2]))
        return true;
    // A UNC server and share, or a device or extended-length prefix ("\\?\", "\\.\").
    return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}

std::u16string finalPathComponent(std::u16string_view path) {
    const std::size_t last = path.find_last_of(u"\\/");
    return std::u16string(last == std::u16string_view::npos ? path : path.substr(last + 1));
}

}  // namespace host::clipboard
