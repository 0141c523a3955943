// The job store's file system on Windows: pinned folders without delete sharing, job files
// created new, unshared and deleted when their handle closes, and final-path checks.
#include <windows.h>

#include <vector>

#include "foundation/files/win32/final_path.h"
#include "foundation/text/win32/wide_text.h"
#include "print/print_job_capture.h"

namespace host {
namespace {

HANDLE handleOf(PrintFileHandle h) { return reinterpret_cast<HANDLE>(h); }

bool factsOf(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) { return ::GetFileInformationByHandle(h, &info) != FALSE; }

}  // namespace

PrintFileAccess windowsPrintFileAccess() {
    PrintFileAccess a;
    a.pinDirectory = [](const std::filesystem::path& path) -> std::optional<PrintFileHandle> {
        HANDLE h = ::CreateFileW(path.c_str(), SYNCHRONIZE | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) return std::nullopt;
        BY_HANDLE_FILE_INFORMATION info{};
        if (!factsOf(h, info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            ::CloseHandle(h);
            return std::nullopt;
        }
        return reinterpret_cast<PrintFileHandle>(h);
    };
    a.closeDirectory = [](PrintFileHandle h) { ::CloseHandle(handleOf(h)); };
    a.finalPath = [](PrintFileHandle h) {
        const std::u16string path = finalPathOfHandle(handleOf(h));
        return std::filesystem::path(std::wstring(path.begin(), path.end()));
    };
    a.samePath = [](const std::filesystem::path& x, const std::filesystem::path& y) {
        const std::wstring& a1 = x.native();
        const std::wstring& b1 = y.native();
        return ::CompareStringOrdinal(a1.c_str(), static_cast<int>(a1.size()), b1.c_str(), static_cast<int>(b1.size()),
                                      TRUE) == CSTR_EQUAL;
    };
    a.createDirectory = [](const std::filesystem::path& path) {
        // Whatever stands there already is judged when it is pinned.
        return ::CreateDirectoryW(path.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
    };
    a.createJobFile = [](const std::filesystem::path& path) -> std::optional<PrintFileHandle> {
        HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                                 nullptr);
        if (h == INVALID_HANDLE_VALUE) return std::nullopt;
        return reinterpret_cast<PrintFileHandle>(h);
    };
    a.write = [](PrintFileHandle h, const std::uint8_t* data, std::size_t size) {
        // Appends: the positioned reads that follow come only after the last write.
        LARGE_INTEGER end{};
        if (!::SetFilePointerEx(handleOf(h), end, nullptr, FILE_END)) return false;
        DWORD written = 0;
        return ::WriteFile(handleOf(h), data, static_cast<DWORD>(size), &written, nullptr) && written == size;
    };
    a.readAt = [](PrintFileHandle h, std::uint64_t offset, std::uint8_t* buffer, std::size_t size) -> std::int64_t {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD read = 0;
        if (!::ReadFile(handleOf(h), buffer, static_cast<DWORD>(size > 0x40000000 ? 0x40000000 : size), &read, &at))
            return -1;
        return read;
    };
    a.closeJobFile = [](PrintFileHandle h) { ::CloseHandle(handleOf(h)); };
    a.isPlainDirectory = [](const std::filesystem::path& path) {
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
               (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    };
    a.deletePlainFile = [](const std::filesystem::path& path) {
        HANDLE h = ::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        BY_HANDLE_FILE_INFORMATION info{};
        bool marked = false;
        if (factsOf(h, info) && (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
            FILE_DISPOSITION_INFO disposition{TRUE};
            marked = ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
        }
        ::CloseHandle(h);
        return marked;
    };
    fillPortablePrintFileAccess(a);
    return a;
}

PrintFileAccess platformPrintFileAccess() { return windowsPrintFileAccess(); }

}  // namespace host
