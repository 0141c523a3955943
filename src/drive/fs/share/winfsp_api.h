// The WinFsp calls a share file system makes, in a portable form: creating, starting, mounting
// and tearing down one file system object, and the records of a directory answer. Windows: the entry
// points resolved from WinFsp's DLL and a static interface table that forwards to ShareFs.
// Linux: a simulated dispatcher that takes operation lines on a socket under $ROOT/run/ and
// makes the same callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "drive/fs/winfsp_types.h"

namespace host::drive::fs {

class ShareFs;

struct WinFspApi {
    // Creates the file system object for `fs` with its user context pointing back to it.
    std::function<std::uint32_t(const winfsp::VolumeParams& params, ShareFs& fs, void*& fileSystem)> create;
    std::function<std::uint32_t(void* fileSystem, std::uint32_t threads)> startDispatcher;
    std::function<std::uint32_t(void* fileSystem, const std::u16string& mountPoint)> setMountPoint;
    // The chosen mount point ("X:"), empty when none; the volume name, at most 256 units.
    std::function<std::u16string(void* fileSystem)> mountPoint;
    std::function<std::u16string(void* fileSystem)> volumeName;
    std::function<void(void* fileSystem)> removeMountPoint;
    std::function<void(void* fileSystem)> stopDispatcher;
    std::function<void(void* fileSystem)> deleteFileSystem;

    // Appends one record to a ReadDirectory answer of `length` bytes, of which *transferred are
    // used; a null record closes the listing. False when the record does not fit.
    std::function<bool(const winfsp::DirInfo* info, void* out, std::uint32_t length, std::uint32_t* transferred)>
        addDirInfo;

    // The self-relative security descriptor of an SDDL text; empty when it does not convert.
    std::function<std::vector<std::uint8_t>(const std::u16string& sddl)> securityDescriptorFromSddl;

    // Every member set.
    bool complete() const;
};

}  // namespace host::drive::fs

namespace host::drive::fs {

// Windows: the table over the entry points resolved from WinFsp's DLL, in the order of
// winfsp::kEntryPointNames (the first seven set).
WinFspApi windowsWinFspApi(void* const* entryPoints);
// Linux: the simulated dispatcher, one socket per mounted volume under $ROOT/run/.
WinFspApi simulatedWinFspApi();
// Linux: QueryDosDeviceW's first target of a drive letter ("D".."Z") the simulated dispatcher
// mounted, its volume name from $ROOT/run/winfsp-<letter>.volume; empty for any other letter.
std::u16string simulatedDosDeviceTarget(char16_t letter);
// Linux: the connections the simulated dispatcher's volumes could not accept yet (no descriptor
// or memory left), in this process so far; each is taken once the system can.
std::uint64_t simulatedVolumeRefusedAccepts();

}  // namespace host::drive::fs
