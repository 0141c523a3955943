/*
 * Assembles the helper process: platform functions and the drive session are packed into the
 * services a Helper needs, and the outcome of its run becomes the exit code. The label callbacks
 * swallow standard exceptions, so a label failure of that kind does not stop a mount or unmount.
 */
#include <exception>
#include <memory>

#include "drive/drive_helpers.h"
#include "drive/fs/fs_helper.h"
#include "drive/fs/fs_platform.h"

namespace host::drive {

int driveFsHelperEntry() { return fs::driveFsHelperEntry(); }

}  // namespace host::drive

namespace host::drive::fs {

// Exactly three characters with an upper-case letter from D to Z: "E:\" passes, while "e:\", "C:\"
// and "E:" do not.
bool isDriveRoot(const std::u16string& root) {
    return root.size() == 3 && root[0] >= u'D' && root[0] <= u'Z' && root[1] == u':' && root[2] == u'\\';
}

Helper::Labels fsHelperLabels(DriveMountAccess session) {
    // The callbacks outlive this call, so they own the session jointly; copying one copies only
    // the pointer.
    auto shared = std::make_shared<const DriveMountAccess>(std::move(session));
    Helper::Labels labels;
    // A label that cannot be kept only leaves Explorer showing the drive's network path.
    labels.sweepStale = [shared] {
        try {
            sweepStaleFsLabels(*shared);
        } catch (const std::exception&) {
        }
    };
    labels.write = [shared](const std::string& token, const std::u16string& label) {
        try {
            shared->writeLabel(fsLabelKeyName(token), label);
        } catch (const std::exception&) {
        }
    };
    labels.remove = [shared](const std::string& token) {
        try {
            shared->deleteLabelKey(fsLabelKeyName(token));
        } catch (const std::exception&) {
        }
    };
    return labels;
}

Helper::Services driveFsHelperServices(const FsHelperPlatform& platform, const DriveMountAccess& session) {
    Helper::Services services;
    services.fileSystemAvailable = platform.loadFileSystem();
    services.makeFs = platform.makeFs;
    services.userSid = platform.currentUserSid();
    services.labels = fsHelperLabels(session);
    services.openFolder = session.openShareInShell;
    services.checkRoot = platform.rootMapsToVolume;
    return services;
}

int driveFsHelperEntry() {
    const FsHelperPlatform platform = platformFsHelperPlatform();
    if (!platform.haveStdio()) return 2;
    try {
        Helper helper(driveFsHelperServices(platform, platformDriveMountAccess()), platform.stdio());
        return helper.run();
    } catch (const std::exception&) {
        // Reached when building the services or the Helper throws, or when run() does; the
        // Helper's destructor has already finished by then.
        return 1;
    }
}

}  // namespace host::drive::fs
