// Windows side of the crash marker: the file through CreateFileW (reparse points opened, not
// followed) with positional reads and writes, and the process's unhandled-exception filter.
#include <windows.h>

#include <atomic>

#include "host/service/crash_marker.h"
#include "host/service/win32/crash_filter.h"

namespace host {
namespace {

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> previousFilter{nullptr};
std::atomic<bool> installed{false};

HANDLE asHandle(MarkerFileHandle handle) { return reinterpret_cast<HANDLE>(handle); }

OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

}  // namespace

LONG WINAPI serviceRunExceptionFilter(EXCEPTION_POINTERS* pointers) {
    const std::uint32_t code =
        pointers && pointers->ExceptionRecord ? pointers->ExceptionRecord->ExceptionCode : 0;
    recordServiceRunCrash(code);
    const LPTOP_LEVEL_EXCEPTION_FILTER previous = previousFilter.load();
    return previous ? previous(pointers) : EXCEPTION_CONTINUE_SEARCH;
}

std::uint64_t wallClockFileTime() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

MarkerFileAccess platformMarkerFileAccess() {
    MarkerFileAccess a;
    a.open = [](const std::u16string& path) -> MarkerFileHandle {
        HANDLE file = ::CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()),
                                    GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    OPEN_ALWAYS,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return kNoMarkerFile;
        return reinterpret_cast<MarkerFileHandle>(file);
    };
    a.facts = [](MarkerFileHandle handle, MarkerFileFacts& facts) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(asHandle(handle), &info)) return false;
        facts.isDirectory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        facts.isReparsePoint = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        facts.linkCount = info.nNumberOfLinks;
        return true;
    };
    a.readAt = [](MarkerFileHandle handle, std::uint64_t offset, void* data,
                  std::size_t size) -> std::int64_t {
        OVERLAPPED position = at(offset);
        DWORD got = 0;
        if (!::ReadFile(asHandle(handle), data, static_cast<DWORD>(size), &got, &position)) {
            // Reading at or past the end of a short file is no failure: nothing was there.
            return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
        }
        return got;
    };
    a.writeAt = [](MarkerFileHandle handle, std::uint64_t offset, const void* data,
                   std::size_t size) -> std::int64_t {
        OVERLAPPED position = at(offset);
        DWORD written = 0;
        if (!::WriteFile(asHandle(handle), data, static_cast<DWORD>(size), &written, &position))
            return -1;
        return written;
    };
    a.close = [](MarkerFileHandle handle) { ::CloseHandle(asHandle(handle)); };
    return a;
}

void installServiceRunCrashFilter() {
    if (installed.exchange(true)) return;
    previousFilter.store(::SetUnhandledExceptionFilter(&serviceRunExceptionFilter));
}

void restoreServiceRunCrashFilter() {
    if (!installed.exchange(false)) return;
    ::SetUnhandledExceptionFilter(previousFilter.exchange(nullptr));
}

}  // namespace host
