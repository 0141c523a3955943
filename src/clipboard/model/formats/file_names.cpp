#include "clipboard/model/formats/file_names.h"

#include <algorithm>

#include "foundation/text/text.h"

namespace host::clipboard {
namespace {

bool isReservedDeviceName(std::u16string_view name) {
    std::u16string stem(name.substr(0, std::min(name.find(u'.'), name.size())));
    while (!stem.empty() && (stem.back() == u' ' || stem.back() == u'.')) stem.pop_back();
    for (char16_t& c : stem)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    for (std::u16string_view reserved : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"})
        if (stem == reserved) return true;
    if (stem.size() == 4 && (stem.starts_with(u"COM") || stem.starts_with(u"LPT"))) {
        const char16_t d = stem[3];
        return (d >= u'1' && d <= u'9') || d == u'\u00B9' || d == u'\u00B2' || d == u'\u00B3';
    }
    return false;
}

}  // namespace

PathTooLongError::PathTooLongError(std::uint64_t length_, std::uint64_t limit_)
    : std::runtime_error("clipboard_path_too_long"), length(length_), limit(limit_) {}

bool isSafeFileName(std::u16string_view name) {
    try {
        if (name.empty() || name.size() > 255) return false;
        if (name == u"." || name == u"..") return false;
        if (name.back() == u'.' || name.back() == u' ') return false;
        for (char16_t c : name) {
            if (c < 0x20) return false;
            if (std::u16string_view(u"<>:\"/\\|?*").find(c) != std::u16string_view::npos) return false;
        }
        (void)host::toUtf8(name);  // an unpaired surrogate throws
        return !isReservedDeviceName(name);
    } catch (...) {
        return false;
    }
}

std::u16string windowsRelativePath(std::u16string_view path, std::uint64_t maxLength, std::uint64_t maxDepth) {
    if (path.empty()) throw std::runtime_error("clipboard_selected_file_unavailable");
    if (path.size() > maxLength) throw std::runtime_error("clipboard_path_too_long");
    std::u16string out;
    std::uint64_t depth = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find(u'/', start);
        const std::u16string_view component =
            path.substr(start, slash == std::u16string_view::npos ? std::u16string_view::npos : slash - start);
        if (component.size() >= 256) throw std::runtime_error("clipboard_path_too_long");
        if (!isSafeFileName(component)) throw std::runtime_error("clipboard_selected_file_unavailable");
        if (++depth > maxDepth) throw std::runtime_error("clipboard_depth_limit");
        if (!out.empty()) out.push_back(u'\\');
        out.append(component);
        if (slash == std::u16string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

std::u16string upperCaseName(std::u16string_view name) {
    std::u16string upper(name);
    upperCaseUnitsInPlace(upper);
    return upper;
}

bool upperNameLess(std::u16string_view a, std::u16string_view b) { return upperCaseName(a) < upperCaseName(b); }

}  // namespace host::clipboard
