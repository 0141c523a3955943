#include <windows.h>
#include <sddl.h>

#include <cstddef>
#include <exception>

#include "drive/fs/share/share_fs.h"
#include "drive/fs/share/winfsp_api.h"
#include "drive/fs/share_fs_rules.h"

namespace host::drive::fs {

namespace {

// The leading members of WinFsp's file system object, up to the mount point: the helper sets
// UserContext and reads VolumeName and MountPoint.
struct FileSystemHead {
    std::uint16_t Version;
    void* UserContext;
    char16_t VolumeName[256];
    void* VolumeHandle;
    void* EnterOperation;
    void* LeaveOperation;
    void* Operations[22];
    const void* Interface;
    void* DispatcherThread;
    std::uint32_t DispatcherThreadCount;
    std::int32_t DispatcherResult;
    char16_t* MountPoint;
};
static_assert(offsetof(FileSystemHead, UserContext) == 8);
static_assert(offsetof(FileSystemHead, VolumeName) == 16);
static_assert(offsetof(FileSystemHead, Interface) == 728);
static_assert(offsetof(FileSystemHead, MountPoint) == 752);

using CreateFn = LONG (*)(const wchar_t* devicePath, const winfsp::VolumeParams* params, const winfsp::Interface* table,
                          FileSystemHead** fileSystem);
using FileSystemFn = void (*)(FileSystemHead* fileSystem);
using SetMountPointFn = LONG (*)(FileSystemHead* fileSystem, wchar_t* mountPoint);
using StartDispatcherFn = LONG (*)(FileSystemHead* fileSystem, ULONG threads);
using AddDirInfoFn = BOOLEAN (*)(winfsp::DirInfo* info, void* buffer, ULONG length, ULONG* transferred);

ShareFs& shareOf(FileSystemHead* fileSystem) { return *static_cast<ShareFs*>(fileSystem->UserContext); }
const char16_t* text(const wchar_t* name) { return reinterpret_cast<const char16_t*>(name); }

// No exception may travel into WinFsp's dispatcher.
template <typename Call>
LONG guarded(Call&& call) {
    try {
        return static_cast<LONG>(call());
    } catch (const std::exception&) {
        return static_cast<LONG>(status::kUnexpectedNetworkError);
    }
}

LONG onGetVolumeInfo(FileSystemHead* f, winfsp::VolumeInfo* info) {
    return guarded([&] { return shareOf(f).getVolumeInfo(info); });
}
LONG onGetSecurityByName(FileSystemHead* f, wchar_t* name, UINT32* attributes, void* descriptor, SIZE_T* size) {
    return guarded([&] { return shareOf(f).getSecurityByName(text(name), attributes, descriptor, size); });
}
LONG onCreate(FileSystemHead* f, wchar_t* name, UINT32 createOptions, UINT32, UINT32, void*, UINT64, void** handle,
            winfsp::FileInfo* info) {
    return guarded([&] { return shareOf(f).create(text(name), createOptions, handle, info); });
}
LONG onOpen(FileSystemHead* f, wchar_t* name, UINT32 createOptions, UINT32, void** handle, winfsp::FileInfo* info) {
    return guarded([&] { return shareOf(f).open(text(name), createOptions, handle, info); });
}
LONG onOverwrite(FileSystemHead* f, void* handle, UINT32, BOOLEAN, UINT64, winfsp::FileInfo* info) {
    return guarded([&] { return shareOf(f).overwrite(handle, info); });
}
void onCleanup(FileSystemHead* f, void* handle, wchar_t*, ULONG flags) {
    guarded([&] {
        shareOf(f).cleanup(handle, flags);
        return 0u;
    });
}
void onClose(FileSystemHead* f, void* handle) {
    guarded([&] {
        shareOf(f).close(handle);
        return 0u;
    });
}
LONG onRead(FileSystemHead* f, void* handle, void* buffer, UINT64 offset, ULONG length, ULONG* transferred) {
    return guarded([&] {
        std::uint32_t n = 0;
        const std::uint32_t result = shareOf(f).read(handle, buffer, offset, length, &n);
        *transferred = n;
        return result;
    });
}
LONG onWrite(FileSystemHead* f, void* handle, void* buffer, UINT64 offset, ULONG length, BOOLEAN toEnd,
           BOOLEAN constrained, ULONG* transferred, winfsp::FileInfo* info) {
    return guarded([&] {
        std::uint32_t n = 0;
        const std::uint32_t result =
            shareOf(f).write(handle, buffer, offset, length, toEnd != 0, constrained != 0, &n, info);
        *transferred = n;
        return result;
    });
}
LONG onFlush(FileSystemHead* f, void* handle, winfsp::FileInfo* info) {
    return guarded([&] { return shareOf(f).flush(handle, info); });
}
LONG onGetFileInfo(FileSystemHead* f, void* handle, winfsp::FileInfo* info) {
    return guarded([&] { return shareOf(f).getFileInfo(handle, info); });
}
LONG onSetBasicInfo(FileSystemHead* f, void* handle, UINT32, UINT64, UINT64, UINT64 lastWriteTime, UINT64,
                  winfsp::FileInfo* info) {
    return guarded([&] { return shareOf(f).setBasicInfo(handle, lastWriteTime, info); });
}
LONG onSetFileSize(FileSystemHead* f, void* handle, UINT64 size, BOOLEAN allocation, winfsp::FileInfo* info) {
    return guarded([&] { return shareOf(f).setFileSize(handle, size, allocation != 0, info); });
}
LONG onCanDelete(FileSystemHead* f, void* handle, wchar_t*) {
    return guarded([&] { return shareOf(f).canDelete(handle); });
}
LONG onRename(FileSystemHead* f, void* handle, wchar_t* name, wchar_t* newName, BOOLEAN replace) {
    return guarded([&] { return shareOf(f).rename(handle, text(name), text(newName), replace != 0); });
}
LONG onGetSecurity(FileSystemHead* f, void*, void* descriptor, SIZE_T* size) {
    return guarded([&] { return shareOf(f).getSecurity(descriptor, size); });
}
LONG onSetSecurity(FileSystemHead*, void*, SECURITY_INFORMATION, void*) { return 0; }
LONG onReadDirectory(FileSystemHead* f, void* handle, wchar_t*, wchar_t* marker, void* buffer, ULONG length,
                   ULONG* transferred) {
    return guarded([&] {
        std::uint32_t n = 0;
        const std::uint32_t result = shareOf(f).readDirectory(handle, text(marker), buffer, length, &n);
        *transferred = n;
        return result;
    });
}
LONG onSetDelete(FileSystemHead* f, void* handle, wchar_t*, BOOLEAN deleteFile) {
    return guarded([&] { return shareOf(f).setDelete(handle, deleteFile != 0); });
}

template <typename Fn>
void* slot(Fn fn) {
    return reinterpret_cast<void*>(fn);
}

const winfsp::Interface& interfaceTable() {
    static const winfsp::Interface table = [] {
        winfsp::Interface t{};
        t.slots[winfsp::kGetVolumeInfo] = slot(&onGetVolumeInfo);
        t.slots[winfsp::kGetSecurityByName] = slot(&onGetSecurityByName);
        t.slots[winfsp::kCreate] = slot(&onCreate);
        t.slots[winfsp::kOpen] = slot(&onOpen);
        t.slots[winfsp::kOverwrite] = slot(&onOverwrite);
        t.slots[winfsp::kCleanup] = slot(&onCleanup);
        t.slots[winfsp::kClose] = slot(&onClose);
        t.slots[winfsp::kRead] = slot(&onRead);
        t.slots[winfsp::kWrite] = slot(&onWrite);
        t.slots[winfsp::kFlush] = slot(&onFlush);
        t.slots[winfsp::kGetFileInfo] = slot(&onGetFileInfo);
        t.slots[winfsp::kSetBasicInfo] = slot(&onSetBasicInfo);
        t.slots[winfsp::kSetFileSize] = slot(&onSetFileSize);
        t.slots[winfsp::kCanDelete] = slot(&onCanDelete);
        t.slots[winfsp::kRename] = slot(&onRename);
        t.slots[winfsp::kGetSecurity] = slot(&onGetSecurity);
        t.slots[winfsp::kSetSecurity] = slot(&onSetSecurity);
        t.slots[winfsp::kReadDirectory] = slot(&onReadDirectory);
        t.slots[winfsp::kSetDelete] = slot(&onSetDelete);
        return t;
    }();
    return table;
}

template <typename Fn>
Fn entry(void* const* entryPoints, std::size_t index) {
    return reinterpret_cast<Fn>(entryPoints[index]);
}

FileSystemHead* head(void* fileSystem) { return static_cast<FileSystemHead*>(fileSystem); }

}  // namespace

WinFspApi windowsWinFspApi(void* const* e) {
    WinFspApi api;
    for (std::size_t i = 0; i < winfsp::kRequiredEntryPoints; ++i)
        if (e[i] == nullptr) return api;
    const auto createFn = entry<CreateFn>(e, 0);
    const auto deleteFn = entry<FileSystemFn>(e, 1);
    const auto setMountPointFn = entry<SetMountPointFn>(e, 2);
    const auto removeMountPointFn = entry<FileSystemFn>(e, 3);
    const auto startFn = entry<StartDispatcherFn>(e, 4);
    const auto stopFn = entry<FileSystemFn>(e, 5);
    const auto addDirInfoFn = entry<AddDirInfoFn>(e, 6);
    api.create = [createFn](const winfsp::VolumeParams& params, ShareFs& fs, void*& fileSystem) -> std::uint32_t {
        FileSystemHead* created = nullptr;
        const LONG result = createFn(L"WinFsp.Net", &params, &interfaceTable(), &created);
        if (result < 0) return static_cast<std::uint32_t>(result);
        created->UserContext = &fs;
        fileSystem = created;
        return 0;
    };
    api.startDispatcher = [startFn](void* fileSystem, std::uint32_t threads) {
        return static_cast<std::uint32_t>(startFn(head(fileSystem), threads));
    };
    api.setMountPoint = [setMountPointFn](void* fileSystem, const std::u16string& point) {
        std::u16string copy = point;
        return static_cast<std::uint32_t>(setMountPointFn(head(fileSystem), reinterpret_cast<wchar_t*>(copy.data())));
    };
    api.mountPoint = [](void* fileSystem) {
        const char16_t* point = head(fileSystem)->MountPoint;
        return point == nullptr ? std::u16string() : std::u16string(point);
    };
    api.volumeName = [](void* fileSystem) {
        const char16_t* name = head(fileSystem)->VolumeName;
        std::size_t n = 0;
        while (n < 256 && name[n] != u'\0') ++n;
        return std::u16string(name, n);
    };
    api.removeMountPoint = [removeMountPointFn](void* fileSystem) { removeMountPointFn(head(fileSystem)); };
    api.stopDispatcher = [stopFn](void* fileSystem) { stopFn(head(fileSystem)); };
    api.deleteFileSystem = [deleteFn](void* fileSystem) { deleteFn(head(fileSystem)); };
    api.addDirInfo = [addDirInfoFn](const winfsp::DirInfo* info, void* out, std::uint32_t length,
                                    std::uint32_t* transferred) {
        ULONG used = *transferred;
        const bool added = addDirInfoFn(const_cast<winfsp::DirInfo*>(info), out, length, &used) != 0;
        *transferred = used;
        return added;
    };
    api.securityDescriptorFromSddl = [](const std::u16string& sddl) {
        std::vector<std::uint8_t> bytes;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ULONG size = 0;
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<const wchar_t*>(sddl.c_str()),
                                                                 SDDL_REVISION_1, &descriptor, &size) &&
            descriptor != nullptr) {
            const auto* start = static_cast<const std::uint8_t*>(descriptor);
            bytes.assign(start, start + size);
            LocalFree(descriptor);
        }
        return bytes;
    };
    return api;
}

}  // namespace host::drive::fs
