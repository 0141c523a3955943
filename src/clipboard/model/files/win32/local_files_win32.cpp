// The clipboard's file-system calls on Windows: extended-length paths, reparse points opened as
// themselves, identity by handle, open by file id on the file's own volume.
#include <windows.h>

#include <memory>

#include "clipboard/model/files/local_files.h"
#include "foundation/files/data_dir.h"
#include "foundation/text/win32/wide_text.h"

namespace host::clipboard {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

LocalFileHandle own(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return nullptr;
    return LocalFileHandle(handle, [](void* h) { CloseHandle(static_cast<HANDLE>(h)); });
}

HANDLE raw(const LocalFileHandle& handle) { return static_cast<HANDLE>(handle.get()); }

std::u16string longPath(const std::u16string& path) { return host::extendedLengthPath(path); }

}  // namespace

LocalFileAccess windowsLocalFileAccess() {
    LocalFileAccess a;
    a.separator = u'\\';
    a.open = [](const std::u16string& path, LocalOpen mode, std::uint32_t& error) {
        const bool data = mode == LocalOpen::readData;
        const DWORD flags = data ? FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT
                                 : FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
        const HANDLE h = CreateFileW(host::asWide(longPath(path)), data ? GENERIC_READ : FILE_READ_ATTRIBUTES,
                                     kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
        error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        return own(h);
    };
    a.attributeTag = [](const LocalFileHandle& handle, std::uint32_t& attributes) {
        FILE_ATTRIBUTE_TAG_INFO info{};
        if (!GetFileInformationByHandleEx(raw(handle), FileAttributeTagInfo, &info, sizeof info)) return false;
        attributes = info.FileAttributes;
        return true;
    };
    a.isDiskFile = [](const LocalFileHandle& handle) { return GetFileType(raw(handle)) == FILE_TYPE_DISK; };
    a.fileSize = [](const LocalFileHandle& handle, std::int64_t& size) {
        LARGE_INTEGER v{};
        if (!GetFileSizeEx(raw(handle), &v)) return false;
        size = v.QuadPart;
        return true;
    };
    a.identity = [](const LocalFileHandle& handle, FileIdentity& identity) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(raw(handle), &info)) return false;
        identity.volumeSerial = info.dwVolumeSerialNumber;
        identity.fileIndexHigh = info.nFileIndexHigh;
        identity.fileIndexLow = info.nFileIndexLow;
        identity.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
        identity.lastWriteTime =
            (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime;
        identity.isDirectory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        return true;
    };
    a.seek = [](const LocalFileHandle& handle, std::uint64_t offset) {
        LARGE_INTEGER to{};
        to.QuadPart = static_cast<LONGLONG>(offset);
        return SetFilePointerEx(raw(handle), to, nullptr, FILE_BEGIN) != 0;
    };
    a.read = [](const LocalFileHandle& handle, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& read) {
        DWORD got = 0;
        const BOOL ok = ReadFile(raw(handle), buffer, size, &got, nullptr);
        read = got;
        return ok ? std::uint32_t{0} : static_cast<std::uint32_t>(GetLastError());
    };
    a.openById = [](const std::u16string& path, const FileIdentity& identity) -> LocalFileHandle {
        const std::u16string longForm = longPath(path);
        wchar_t volume[MAX_PATH] = {};
        std::u16string root;
        if (GetVolumePathNameW(host::asWide(longForm), volume, MAX_PATH)) {
            root = host::fromWide(volume);
        } else {
            // The root name and the separators that follow it.
            std::size_t end = 0;
            if (path.size() >= 2 && path[1] == u':') {
                end = 2;
            } else if (path.size() >= 2 && (path[0] == u'\\' || path[0] == u'/')) {
                end = path.find_first_of(u"\\/", 2);
                end = end == std::u16string::npos ? path.size() : path.find_first_of(u"\\/", end + 1);
                if (end == std::u16string::npos) end = path.size();
            }
            while (end < path.size() && (path[end] == u'\\' || path[end] == u'/')) ++end;
            root = path.substr(0, end);
        }
        if (root.starts_with(u"\\\\") && !root.starts_with(u"\\\\?\\")) return nullptr;  // a network share
        if (!root.starts_with(u"\\\\?\\")) root = u"\\\\?\\" + root;
        const HANDLE hint = CreateFileW(host::asWide(root), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (hint == INVALID_HANDLE_VALUE) return nullptr;
        FILE_ID_DESCRIPTOR id{};
        id.dwSize = sizeof id;
        id.Type = FileIdType;
        id.FileId.QuadPart = static_cast<LONGLONG>((std::uint64_t{identity.fileIndexHigh} << 32) | identity.fileIndexLow);
        const HANDLE h = OpenFileById(hint, &id, GENERIC_READ, kShareAll, nullptr,
                                      FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT);
        CloseHandle(hint);
        return own(h);
    };
    a.attributesEx = [](const std::u16string& path, LocalAttributeData& data) {
        WIN32_FILE_ATTRIBUTE_DATA info{};
        if (!GetFileAttributesExW(host::asWide(longPath(path)), GetFileExInfoStandard, &info)) return false;
        data.attributes = info.dwFileAttributes;
        data.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
        return true;
    };
    a.attributes = [](const std::u16string& path, bool followLinks) -> std::optional<std::uint32_t> {
        if (followLinks) {
            // The target's attributes: open it (links followed) and ask the handle.
            const HANDLE h = CreateFileW(host::asWide(longPath(path)), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                FILE_BASIC_INFO info{};
                const BOOL ok = GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info);
                CloseHandle(h);
                if (ok) return info.FileAttributes;
            }
        }
        const DWORD a = GetFileAttributesW(host::asWide(longPath(path)));
        if (a == INVALID_FILE_ATTRIBUTES) return std::nullopt;
        return a;
    };
    a.listFolder = [](const std::u16string& folder,
                      const std::function<bool(const LocalDirectoryEntry&)>& child) -> std::uint32_t {
        std::u16string pattern = longPath(folder);
        if (!pattern.empty() && pattern.back() != u'\\') pattern += u'\\';
        pattern += u'*';
        WIN32_FIND_DATAW data{};
        const HANDLE find = FindFirstFileExW(host::asWide(pattern), FindExInfoBasic, &data, FindExSearchNameMatch,
                                             nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (find == INVALID_HANDLE_VALUE) return GetLastError();
        // The callback may throw; the search is closed on every path.
        const std::unique_ptr<void, BOOL (*)(HANDLE)> closer(find, FindClose);
        do {
            LocalDirectoryEntry entry;
            entry.name = host::fromWide(data.cFileName);
            if (entry.name == u"." || entry.name == u"..") continue;
            entry.attributes = data.dwFileAttributes;
            entry.size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
            if (!child(entry)) break;
        } while (FindNextFileW(find, &data));
        return 0;
    };
    a.isAbsolute = [](std::u16string_view path) { return isWindowsAbsolutePath(path); };
    return a;
}

LocalFileAccess platformLocalFileAccess() { return windowsLocalFileAccess(); }

}  // namespace host::clipboard
