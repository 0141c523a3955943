// The file is opened for delete with only read sharing, so nobody can change it between the
// comparison and the deletion; the delete disposition takes effect when the handle closes.
#include <windows.h>

#include <string>

#include "display/recovery/recovery_files.h"

namespace host {
namespace {

const wchar_t* wide(const std::u16string& path) { return reinterpret_cast<const wchar_t*>(path.c_str()); }

}  // namespace

RecoveryFileSystem windowsRecoveryFileSystem() {
    RecoveryFileSystem files;
    files.createDirectory = [](const std::u16string& path) {
        return CreateDirectoryW(wide(path), nullptr) != 0 || GetLastError() == ERROR_ALREADY_EXISTS;
    };
    files.deleteIfUnchanged = [](const std::u16string& path, std::string_view expected) {
        const HANDLE file = CreateFileW(wide(path), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        bool same = false;
        BY_HANDLE_FILE_INFORMATION info{};
        if (GetFileInformationByHandle(file, &info) &&
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
            info.nFileSizeHigh == 0 && info.nFileSizeLow == expected.size()) {
            std::string bytes(expected.size(), '\0');
            DWORD read = 0;
            same = expected.empty() ||
                   (ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) &&
                    read == bytes.size() && bytes == expected);
        }
        FILE_DISPOSITION_INFO disposition{TRUE};  // its one member is renamed by the DeleteFile macro
        const bool removed =
            same && SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
        CloseHandle(file);
        return removed;
    };
    return files;
}

RecoveryFileSystem platformRecoveryFileSystem() { return windowsRecoveryFileSystem(); }

}  // namespace host
