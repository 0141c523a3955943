// The staging folders and the installer's start with Win32: SDDL descriptors, CreateProcessW
// with an explicit environment block and job breakaway.
#include <windows.h>
#include <sddl.h>

#include "foundation/files/data_dir.h"
#include "foundation/platform/win32/handles.h"
#include "foundation/text/text.h"
#include "update/staging.h"

namespace host {
namespace {

namespace fs = std::filesystem;

const wchar_t* descriptorText(StagingProtection protection) {
    return protection == StagingProtection::Root ? L"O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)"
                                                 : L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
}

}  // namespace

StagingAccess windowsStagingAccess() {
    StagingAccess access;
    access.createDirectory = [](const fs::path& path, StagingProtection protection) -> std::uint32_t {
        PSECURITY_DESCRIPTOR raw = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptorText(protection), SDDL_REVISION_1, &raw,
                                                                    nullptr)) {
            return ::GetLastError();
        }
        const LocalMemory<void> descriptor(raw);
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
        return ::CreateDirectoryW(path.c_str(), &attributes) ? 0 : ::GetLastError();
    };
    access.isProtectedDirectory = [](const fs::path& path) { return isProtectedDirectoryPath(path); };
    access.removeDirectory = [](const fs::path& path) { return ::RemoveDirectoryW(path.c_str()) != 0; };
    access.deleteFile = [](const fs::path& path) { return ::DeleteFileW(path.c_str()) != 0; };
    access.moveFile = [](const fs::path& from, const fs::path& to) {
        return ::MoveFileExW(from.c_str(), to.c_str(), 0) != 0;
    };
    access.newBracedGuid = []() -> std::optional<std::string> {
        try {
            return toUtf8(uniqueTempFileName()).substr(1, 38);
        } catch (...) {
            return std::nullopt;
        }
    };
    access.kindOf = [](const fs::path& path) {
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (error || !fs::exists(status)) return StagedPathKind::Missing;
        return fs::is_directory(status) ? StagedPathKind::Directory : StagedPathKind::Other;
    };
    access.listFolder = [](const fs::path& folder) -> std::optional<std::vector<StagedEntry>> {
        std::vector<StagedEntry> entries;
        WIN32_FIND_DATAW found{};
        const std::wstring pattern = (folder / L"*").wstring();
        // The attributes of the entry itself: a junction or link carries
        // FILE_ATTRIBUTE_REPARSE_POINT and is not entered.
        const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                               nullptr, 0);
        if (find == INVALID_HANDLE_VALUE) return std::nullopt;
        bool complete = false;
        for (;;) {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") {
                StagedEntry entry;
                entry.name = fs::path(name);
                entry.kind = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? StagedPathKind::Link
                             : (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0  ? StagedPathKind::Directory
                                                                                         : StagedPathKind::Other;
                entries.push_back(std::move(entry));
            }
            if (!::FindNextFileW(find, &found)) {
                complete = ::GetLastError() == ERROR_NO_MORE_FILES;
                break;
            }
        }
        ::FindClose(find);
        if (!complete) return std::nullopt;
        return entries;
    };
    access.isTrustedDirectory = [](const fs::path& path) {
        return platformDataDirectoryAccess().pathState(path) == PathState::Directory && isTrustedSystemPath(path);
    };
    access.environmentStrings = [] {
        std::vector<std::u16string> entries;
        wchar_t* block = ::GetEnvironmentStringsW();
        if (block == nullptr) return entries;
        for (const wchar_t* entry = block; *entry != L'\0'; entry += ::wcslen(entry) + 1) {
            entries.emplace_back(reinterpret_cast<const char16_t*>(entry), ::wcslen(entry));
        }
        ::FreeEnvironmentStringsW(block);
        return entries;
    };
    access.createProcess = [](const fs::path& application, const std::u16string& commandLine, bool breakaway,
                              const std::u16string& environment, const fs::path& directory) -> std::uint32_t {
        std::wstring line(commandLine.begin(), commandLine.end());
        std::wstring block(environment.begin(), environment.end());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
        if (breakaway) flags |= CREATE_BREAKAWAY_FROM_JOB;
        if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, flags, block.data(),
                              directory.c_str(), &startup, &process)) {
            return ::GetLastError();
        }
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        return 0;
    };
    return access;
}

StagingAccess platformStagingAccess() { return windowsStagingAccess(); }

}  // namespace host
