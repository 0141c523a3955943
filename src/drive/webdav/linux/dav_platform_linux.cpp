#include "drive/webdav/dav_platform.h"
#include "drive/webdav/dav_text.h"

namespace host::drive::webdav {

DavPlatformAccess linuxDavPlatformAccess() {
    DavPlatformAccess a;
    a.parseHttpDate = [](std::string_view text) { return parseHttpDatePortable(text); };
    a.equalIgnoringCase = [](std::u16string_view x, std::u16string_view y) { return equalIgnoringCaseByTable(x, y); };
    return a;
}

const DavPlatformAccess& sharedDavPlatformAccess() {
    static const DavPlatformAccess access = linuxDavPlatformAccess();
    return access;
}

}  // namespace host::drive::webdav
