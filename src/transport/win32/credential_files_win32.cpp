#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "transport/credential_store.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/hresult_check.h"
#include "foundation/text/text.h"

namespace host {

CredentialFileAccess windowsCredentialFileAccess() {
    CredentialFileAccess access;
    access.machineFolder = [] { return hostDataDirectory() / "private"; };
    access.userFolder = [] {
        PWSTR folder = nullptr;
        HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
        if (FAILED(hr)) {
            CoTaskMemFree(folder);
            throwIfFailed(hr, "Windows data directory");
        }
        std::filesystem::path path(folder);
        CoTaskMemFree(folder);
        return path / L"Zorvane" / L"Host";
    };
    access.ensureHostDataDirectories = [] { ensureHostDataDirectories(); };
    access.isTrusted = [](const std::filesystem::path& path) { return isTrustedSystemPath(path); };
    access.writeNew = [](const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                         std::uint32_t& createError) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            createError = GetLastError();
            return false;
        }
        createError = 0;
        DWORD written = 0;
        BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                  written == bytes.size() && FlushFileBuffers(file);
        CloseHandle(file);
        return ok != FALSE;
    };
    access.remove = [](const std::filesystem::path& path) { DeleteFileW(path.c_str()); };
    access.moveReplace = [](const std::filesystem::path& from, const std::filesystem::path& to) -> std::uint32_t {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
        return GetLastError();
    };
    access.tempSuffix = [] { return uniqueTempFileName(); };
    return access;
}

CredentialFileAccess platformCredentialFileAccess() { return windowsCredentialFileAccess(); }

}  // namespace host
