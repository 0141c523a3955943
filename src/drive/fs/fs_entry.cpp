#include <exception>

#include "drive/drive_helpers.h"
#include "drive/fs/fs_helper.h"
#include "drive/fs/fs_platform.h"

namespace host::drive {

int driveFsHelperEntry() { return fs::driveFsHelperEntry(); }

}  // namespace host::drive

namespace host::drive::fs {

bool isDriveRoot(const std::u16string& root) {
    return root.size() == 3 && root[0] >= u'D' && root[0] <= u'Z' && root[1] == u':' && root[2] == u'\\';
}

int driveFsHelperEntry() {
    const FsHelperPlatform platform = platformFsHelperPlatform();
    if (!platform.haveStdio()) return 2;
    try {
        Helper::Services services;
        services.fileSystemAvailable = platform.loadFileSystem();
        services.makeFs = platform.makeFs;
        services.userSid = platform.currentUserSid();
        // Explorer labels and the folder window belong to the session helpers of the WebClient
        // path; until they are here an open answers that the folder could not be shown.
        services.checkRoot = platform.rootMapsToVolume;
        Helper helper(std::move(services), platform.stdio());
        return helper.run();
    } catch (const std::exception&) {
        return 1;
    }
}

}  // namespace host::drive::fs
