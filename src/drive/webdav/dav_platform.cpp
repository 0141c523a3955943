/*
 * Compares UTF-16 strings without regard to case, looking units up in the upper-case table only
 * where they differ.
 */
#include "drive/webdav/dav_platform.h"

namespace host::drive::webdav {

bool equalIgnoringCaseByTable(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && simpleUppercase(a[i]) != simpleUppercase(b[i])) return false;
    }
    return true;
}

}  // namespace host::drive::webdav
