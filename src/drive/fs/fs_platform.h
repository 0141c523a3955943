// What the "--drive-fs" process takes from the machine: its standard input and output, whether
// the WinFsp entry points were found (from the DLL under WinFsp's "InstallDir"), the user's SID
// and the drive-root check. Windows: the real pipes, LoadLibraryExW and GetProcAddress,
// ConvertSidToStringSidW and QueryDosDeviceW. Linux: file descriptors 0 and 1, the simulated
// registry's "InstallDir" and the simulated WinFsp's drive devices.
#pragma once

#include <functional>
#include <string>

#include "drive/fs/fs_helper.h"
#include "drive/helpers/drive_mount.h"

namespace host::drive::fs {

struct FsHelperPlatform {
    // False when the process has no standard input or output.
    std::function<bool()> haveStdio;
    std::function<Helper::Transport()> stdio;
    // Loads the DLL once (never unloaded) and resolves the entry points; true when the eleven
    // required ones were found.
    std::function<bool()> loadFileSystem;
    // The file system per share over the loaded entry points; empty while none is built here.
    MountedFsFactory makeFs;
    // The process user's SID as text; empty when it cannot be read.
    std::function<std::u16string()> currentUserSid;
    // "X:\" leads to `volumeName` (the first DOS device target equals it exactly).
    std::function<bool(const std::u16string& root, const std::u16string& volumeName)> rootMapsToVolume;
};

FsHelperPlatform windowsFsHelperPlatform();
FsHelperPlatform linuxFsHelperPlatform();
FsHelperPlatform platformFsHelperPlatform();

// The WinFsp drives' Explorer labels over the user's MountPoints2 keys of `session`: the sweep of
// every "##zorvane#Zorvane-..." key left behind, and the label key of one share token written
// with its label or removed. None of them fails.
Helper::Labels fsHelperLabels(DriveMountAccess session);
// What "--drive-fs" runs its helper with: the platform's file system, user and drive-root check,
// and the labels and Explorer window of the user's session (the WebClient helper's own calls).
Helper::Services driveFsHelperServices(const FsHelperPlatform& platform, const DriveMountAccess& session);

// "X:\" with X from D to Z.
bool isDriveRoot(const std::u16string& root);

}  // namespace host::drive::fs
