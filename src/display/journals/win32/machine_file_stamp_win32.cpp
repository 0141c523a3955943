#include <windows.h>

#include <cstring>

#include "display/journals/machine_file_stamp.h"

namespace host {

std::optional<MachineFileStamp> readMachineFileStamp(const std::u16string& path) {
    const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    FILE_ID_INFO id{};
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    const bool read = GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id) &&
                      GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) &&
                      GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard);
    CloseHandle(file);
    if (!read) return std::nullopt;
    MachineFileStamp stamp;
    stamp.volumeSerialNumber = id.VolumeSerialNumber;
    static_assert(sizeof id.FileId == 16);
    std::memcpy(stamp.fileId.data(), &id.FileId, sizeof id.FileId);
    stamp.lastWriteTime = basic.LastWriteTime.QuadPart;
    stamp.changeTime = basic.ChangeTime.QuadPart;
    stamp.fileSize = standard.EndOfFile.QuadPart;
    stamp.fileAttributes = basic.FileAttributes;
    return stamp;
}

}  // namespace host
