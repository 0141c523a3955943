// The status values the share file system answers with, against the Windows header's own.
#include <windows.h>
#include <winternl.h>
#include <ntstatus.h>

#include <gtest/gtest.h>

#include "drive/fs/share_fs_rules.h"

namespace host::drive::fs {
namespace {

// These constants are plain numbers that Windows interprets, so a wrong one would reach programs
// as a different error. A constant is covered only if it has a row here; a new one needs its own.
TEST(DriveShareFsStatusWin32, ValuesMatchTheWindowsHeader) {
    struct Case {
        std::uint32_t ours;
        NTSTATUS windows;
    };
    // Each row pairs our constant with the header's macro of the same meaning, so the expected
    // value comes from Windows.
    const Case cases[] = {
        {status::kBufferOverflow, STATUS_BUFFER_OVERFLOW},
        {status::kInvalidParameter, STATUS_INVALID_PARAMETER},
        {status::kEndOfFile, STATUS_END_OF_FILE},
        {status::kAccessDenied, STATUS_ACCESS_DENIED},
        {status::kObjectNameInvalid, STATUS_OBJECT_NAME_INVALID},
        {status::kObjectNameNotFound, STATUS_OBJECT_NAME_NOT_FOUND},
        {status::kObjectNameCollision, STATUS_OBJECT_NAME_COLLISION},
        {status::kObjectPathNotFound, STATUS_OBJECT_PATH_NOT_FOUND},
        {status::kSharingViolation, STATUS_SHARING_VIOLATION},
        {status::kDiskFull, STATUS_DISK_FULL},
        {status::kFileInvalid, STATUS_FILE_INVALID},
        {status::kMediaWriteProtected, STATUS_MEDIA_WRITE_PROTECTED},
        {status::kIoTimeout, STATUS_IO_TIMEOUT},
        {status::kFileIsADirectory, STATUS_FILE_IS_A_DIRECTORY},
        {status::kNotSupported, STATUS_NOT_SUPPORTED},
        {status::kNetworkNameDeleted, STATUS_NETWORK_NAME_DELETED},
        {status::kUnexpectedNetworkError, STATUS_UNEXPECTED_NETWORK_ERROR},
        {status::kDirectoryNotEmpty, STATUS_DIRECTORY_NOT_EMPTY},
        {status::kNotADirectory, STATUS_NOT_A_DIRECTORY},
        {status::kFileDeleted, STATUS_FILE_DELETED},
    };
    // NTSTATUS is signed and error values are negative in it; the cast compares the same 32 bits,
    // such as 0xC0000022 for access denied. EXPECT_EQ lets the loop go on, so one run shows all
    // the mismatches, in hexadecimal.
    for (const Case& c : cases) EXPECT_EQ(c.ours, static_cast<std::uint32_t>(c.windows)) << std::hex << c.ours;
}

}  // namespace
}  // namespace host::drive::fs
