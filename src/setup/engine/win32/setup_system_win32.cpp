// The setup engine's file and process queries with Win32: attribute tags through handles
// opened on the object itself, the parent's image from a process snapshot, and the result files
// created without following reparse points.
#include <windows.h>
#include <sddl.h>
#include <tlhelp32.h>

#include "foundation/files/data_dir.h"
#include "foundation/platform/win32/handles.h"
#include "setup/engine/service_update.h"
#include "setup/engine/setup_entry.h"

namespace host::setup {
namespace {

namespace fs = std::filesystem;

SetupPathKind kindOf(const fs::path& path) {
    WinHandle file(::CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return SetupPathKind::Missing;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof(tag))) return SetupPathKind::Missing;
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT))
        return SetupPathKind::Link;
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return SetupPathKind::Directory;
    return SetupPathKind::File;
}

std::optional<std::string> readSmallFile(const fs::path& path, std::size_t maxBytes) {
    WinHandle file(::CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    if (!file || !::GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
        static_cast<std::uint64_t>(size.QuadPart) > maxBytes)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    if (!text.empty() && (!::ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr) ||
                          got != text.size()))
        return std::nullopt;
    return text;
}

std::optional<fs::path> parentImagePath() {
    WinHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return std::nullopt;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    const DWORD self = ::GetCurrentProcessId();
    DWORD parent = 0;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    if (parent == 0) return std::nullopt;
    WinHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
    if (!process) return std::nullopt;
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (!::QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) return std::nullopt;
    image.resize(size);
    return fs::path(image);
}

bool writeWhole(HANDLE file, std::string_view text) {
    DWORD wrote = 0;
    return ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) && wrote == text.size() &&
           ::FlushFileBuffers(file);
}

bool writeResultFile(const fs::path& folder, std::string_view text) {
    const fs::path temporary = folder / "result.json.new";
    bool written;
    {
        WinHandle file(::CreateFileW(temporary.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return false;
        written = writeWhole(file.get(), text);
    }
    if (!written) {
        ::DeleteFileW(temporary.wstring().c_str());
        return false;
    }
    return ::MoveFileExW(temporary.wstring().c_str(), (folder / "result.json").wstring().c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool createDiagnosticFile(const fs::path& folder, std::string_view text) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1,
                                                                &descriptor, nullptr))
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    WinHandle file(::CreateFileW((folder / "failure-diagnostic.json").wstring().c_str(), GENERIC_WRITE, 0, &attributes,
                                 CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
    ::LocalFree(descriptor);
    return file && writeWhole(file.get(), text);
}

}  // namespace

SetupSystemAccess platformSetupSystemAccess() {
    SetupSystemAccess access;
    access.kindOf = kindOf;
    access.readSmallFile = readSmallFile;
    access.listFolder = folderEntryNames;
    access.parentImagePath = parentImagePath;
    access.isProtectedDirectory = [](const fs::path& path) { return isProtectedDirectoryPath(path); };
    access.writeResultFile = writeResultFile;
    access.createDiagnosticFile = createDiagnosticFile;
    access.environmentVariable = [](std::string_view name) -> std::optional<std::u16string> {
        const std::wstring wide(name.begin(), name.end());
        const DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
        if (size == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::u16string();
        }
        std::wstring value(size, L'\0');
        const DWORD got = ::GetEnvironmentVariableW(wide.c_str(), value.data(), size);
        if (got >= size) return std::nullopt;
        value.resize(got);
        return std::u16string(value.begin(), value.end());
    };
    return access;
}

void showAdministratorMessage() {
    ::MessageBoxW(nullptr,
                  L"\uC774 \uD504\uB85C\uADF8\uB7A8\uC740 \uAD00\uB9AC\uC790 \uAD8C\uD55C\uC73C\uB85C "
                  L"\uC2E4\uD589\uD574\uC57C \uD569\uB2C8\uB2E4.\n\uC2E4\uD589 \uC2DC Windows \uAD00\uB9AC\uC790 "
                  L"\uC2B9\uC778\uC744 \uC644\uB8CC\uD574\uC8FC\uC138\uC694.",
                  L"Zorvane \u00B7 \uAD00\uB9AC\uC790 \uAD8C\uD55C \uD544\uC694", MB_ICONERROR);
}

std::filesystem::path scriptInterpreterPath() {
    std::wstring folder(32768, L'\0');
    const UINT size = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (size == 0 || size >= folder.size()) return {};
    folder.resize(size);
    return fs::path(folder) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

std::filesystem::path runningProgramFolder() {
    std::wstring image(32768, L'\0');
    const DWORD size = ::GetModuleFileNameW(nullptr, image.data(), static_cast<DWORD>(image.size()));
    if (size == 0 || size >= image.size()) return {};
    image.resize(size);
    return fs::path(image).parent_path();
}

}  // namespace host::setup
