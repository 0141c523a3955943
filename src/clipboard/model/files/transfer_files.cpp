#include "clipboard/model/files/transfer_files.h"

#include "foundation/text/text.h"

namespace host::clipboard {
namespace {

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

std::u16string_view trimTrailing(std::u16string_view path) {
    while (path.size() > 1 && isSeparator(path.back())) path.remove_suffix(1);
    return path;
}

}  // namespace

TransferFileAccess platformTransferFileAccess() {
#ifdef _WIN32
    return windowsTransferFileAccess();
#else
    return linuxTransferFileAccess();
#endif
}

const TransferFileAccess& sharedTransferFileAccess() {
    static const TransferFileAccess access = platformTransferFileAccess();
    return access;
}

std::u16string joinPath(const TransferFileAccess& files, std::u16string_view folder, std::u16string_view name) {
    std::u16string out(trimTrailing(folder));
    if (out.empty() || !isSeparator(out.back())) out.push_back(files.separator);
    out.append(name);
    return out;
}

std::u16string joinRelative(const TransferFileAccess& files, std::u16string_view folder, std::u16string_view relative) {
    std::u16string rel(relative);
    for (char16_t& c : rel)
        if (c == u'\\') c = files.separator;
    return joinPath(files, folder, rel);
}

std::u16string parentPath(std::u16string_view path) {
    path = trimTrailing(path);
    const std::size_t last = path.find_last_of(u"\\/");
    if (last == std::u16string_view::npos) return {};
    return std::u16string(last == 0 ? path.substr(0, 1) : path.substr(0, last));
}

bool samePath(const TransferFileAccess& files, std::u16string_view a, std::u16string_view b) {
    a = trimTrailing(a);
    b = trimTrailing(b);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i];
        char16_t y = b[i];
        if (isSeparator(x) && isSeparator(y)) continue;
        if (files.separator == u'\\') {
            x = host::foldAsciiCase(x);
            y = host::foldAsciiCase(y);
        }
        if (x != y) return false;
    }
    return true;
}

}  // namespace host::clipboard
