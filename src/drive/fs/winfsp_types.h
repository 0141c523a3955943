// The records that cross WinFsp's DLL interface, declared here from their documented sizes and
// members so that the helper needs no WinFsp headers. Plain fixed-width members keep the layout
// checkable in both builds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host::drive::fs::winfsp {

// Volume parameters handed to FspFileSystemCreate.
struct VolumeParams {
    std::uint16_t Version;
    std::uint16_t SectorSize;
    std::uint16_t SectorsPerAllocationUnit;
    std::uint16_t MaxComponentLength;
    std::uint64_t VolumeCreationTime;
    std::uint32_t VolumeSerialNumber;
    std::uint32_t TransactTimeout;
    std::uint32_t IrpTimeout;
    std::uint32_t IrpCapacity;
    std::uint32_t FileInfoTimeout;
    std::uint32_t Flags;  // a bit field in WinFsp's declaration, written here as one word
    char16_t Prefix[192];
    char16_t FileSystemName[16];
    std::uint32_t TimeoutFlags;  // VolumeInfoTimeoutValid, DirInfoTimeoutValid, SecurityTimeoutValid, ...
    std::uint32_t VolumeInfoTimeout;
    std::uint32_t DirInfoTimeout;
    std::uint32_t SecurityTimeout;
    std::uint32_t StreamInfoTimeout;
    std::uint32_t EaTimeout;
    std::uint32_t FsextControlCode;
    std::uint32_t Reserved32[1];
    std::uint64_t Reserved64[2];
};

// CasePreservedNames, UnicodeOnDisk, PersistentAcls, FlushAndPurgeOnCleanup,
// UmFileContextIsUserContext2.
inline constexpr std::uint32_t kShareVolumeFlags = 0x0001400Eu;
inline constexpr std::uint32_t kVolumeInfoTimeoutValid = 0x1u;
inline constexpr std::uint32_t kDirInfoTimeoutValid = 0x2u;
inline constexpr std::uint32_t kSecurityTimeoutValid = 0x4u;

struct FileInfo {
    std::uint32_t FileAttributes;
    std::uint32_t ReparseTag;
    std::uint64_t AllocationSize;
    std::uint64_t FileSize;
    std::uint64_t CreationTime;
    std::uint64_t LastAccessTime;
    std::uint64_t LastWriteTime;
    std::uint64_t ChangeTime;
    std::uint64_t IndexNumber;
    std::uint32_t HardLinks;
    std::uint32_t EaSize;
};

// One directory entry in a directory buffer: this header, then the name's UTF-16 units.
struct DirInfo {
    std::uint16_t Size;  // header plus the name's bytes
    FileInfo Info;
    union {
        std::uint64_t NextOffset;
        std::uint8_t Padding[24];
    } u;
};

struct VolumeInfo {
    std::uint64_t TotalSize;
    std::uint64_t FreeSize;
    std::uint16_t VolumeLabelLength;  // in bytes
    char16_t VolumeLabel[32];
};

// The file-system interface table: WinFsp reads 64 pointer slots; ShareFs fills the slots below.
inline constexpr std::size_t kInterfaceSlots = 64;
enum InterfaceSlot : std::size_t {
    kGetVolumeInfo = 0,
    kSetVolumeLabel = 1,
    kGetSecurityByName = 2,
    kCreate = 3,
    kOpen = 4,
    kOverwrite = 5,
    kCleanup = 6,
    kClose = 7,
    kRead = 8,
    kWrite = 9,
    kFlush = 10,
    kGetFileInfo = 11,
    kSetBasicInfo = 12,
    kSetFileSize = 13,
    kCanDelete = 14,
    kRename = 15,
    kGetSecurity = 16,
    kSetSecurity = 17,
    kReadDirectory = 18,
    kSetDelete = 26,
};
struct Interface {
    void* slots[kInterfaceSlots];
};

static_assert(sizeof(VolumeParams) == 504);
static_assert(offsetof(VolumeParams, VolumeCreationTime) == 8);
static_assert(offsetof(VolumeParams, Flags) == 36);
static_assert(offsetof(VolumeParams, Prefix) == 40);
static_assert(offsetof(VolumeParams, FileSystemName) == 424);
static_assert(offsetof(VolumeParams, TimeoutFlags) == 456);
static_assert(offsetof(VolumeParams, SecurityTimeout) == 468);
static_assert(sizeof(FileInfo) == 72);
static_assert(offsetof(DirInfo, Info) == 8);
static_assert(sizeof(DirInfo) == 104);
static_assert(offsetof(VolumeInfo, VolumeLabel) == 18);
static_assert(sizeof(VolumeInfo) == 88);
static_assert(sizeof(Interface) == kInterfaceSlots * sizeof(void*));

// The entry points the helper resolves from the DLL, in this order; the first seven are required.
inline constexpr const char* kEntryPointNames[] = {
    "FspFileSystemCreate",
    "FspFileSystemDelete",
    "FspFileSystemSetMountPoint",
    "FspFileSystemRemoveMountPoint",
    "FspFileSystemStartDispatcher",
    "FspFileSystemStopDispatcher",
    "FspFileSystemAddDirInfo",
    "FspVersion",
};
inline constexpr std::size_t kRequiredEntryPoints = 7;

}  // namespace host::drive::fs::winfsp
