// The driver package's Windows calls: attributes, share-read handles, streamed reads,
// WinVerifyTrust on a file and on a catalog member, and the owner and DACL of a path.
#include <windows.h>

#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
#include <mscat.h>

#include <vector>

#include "display-helper/helper_package.h"
#include "foundation/text/text.h"

namespace display_helper {
namespace {

std::wstring wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

struct FileHandle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~FileHandle() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

LONG verifyTrust(WINTRUST_DATA& data) {
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    const LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return result;
}

bool authenticodeTrusted(std::u16string_view path) {
    const std::wstring file = wide(path);
    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof(info);
    info.pcwszFilePath = file.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    return verifyTrust(data) == 0;
}

// mingw-w64's import library lacks the SHA-256 forms of the catalog calls: wintrust.dll has them.
using AcquireContext2 = BOOL(WINAPI*)(HCATADMIN*, const GUID*, const WCHAR*, const CERT_STRONG_SIGN_PARA*, DWORD);
using CalcHash2 = BOOL(WINAPI*)(HCATADMIN, HANDLE, DWORD*, BYTE*, DWORD);

template <typename Function>
Function wintrustFunction(const char* name) {
    const HMODULE module = GetModuleHandleW(L"wintrust.dll");
    return module == nullptr ? nullptr : reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

bool catalogCoversFile(std::u16string_view catalogPath, std::u16string_view memberPath) {
    const auto acquire = wintrustFunction<AcquireContext2>("CryptCATAdminAcquireContext2");
    const auto calcHash = wintrustFunction<CalcHash2>("CryptCATAdminCalcHashFromFileHandle2");
    HCATADMIN admin = nullptr;
    if (acquire == nullptr || calcHash == nullptr || !acquire(&admin, nullptr, L"SHA256", nullptr, 0)) return false;
    bool covered = false;
    const std::wstring catalog = wide(catalogPath);
    const std::wstring member = wide(memberPath);
    FileHandle file;
    file.handle = CreateFileW(member.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD size = 0;
    if (file.handle != INVALID_HANDLE_VALUE && calcHash(admin, file.handle, &size, nullptr, 0) &&
        size >= 1 && size <= 128) {
        std::vector<BYTE> hash(size);
        if (calcHash(admin, file.handle, &size, hash.data(), 0)) {
            std::wstring tag;
            static const wchar_t digits[] = L"0123456789ABCDEF";
            for (const BYTE b : hash) {
                tag.push_back(digits[b >> 4]);
                tag.push_back(digits[b & 0xF]);
            }
            WINTRUST_CATALOG_INFO info{};
            info.cbStruct = sizeof(info);
            info.pcwszCatalogFilePath = catalog.c_str();
            info.pcwszMemberTag = tag.c_str();
            info.pcwszMemberFilePath = member.c_str();
            info.hMemberFile = file.handle;
            info.pbCalculatedFileHash = hash.data();
            info.cbCalculatedFileHash = size;
            info.hCatAdmin = admin;
            WINTRUST_DATA data{};
            data.cbStruct = sizeof(data);
            data.dwUIChoice = WTD_UI_NONE;
            data.fdwRevocationChecks = WTD_REVOKE_NONE;
            data.dwUnionChoice = WTD_CHOICE_CATALOG;
            data.pCatalog = &info;
            covered = verifyTrust(data) == 0;
        }
    }
    CryptCATAdminReleaseContext(admin, 0);
    return covered;
}

}  // namespace

PackageSystem platformPackageSystem() {
    PackageSystem system;
    system.moduleDirectory = [] {
        std::vector<wchar_t> buffer(32768, L'\0');
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0 || length >= buffer.size()) throw std::runtime_error("module_path_unavailable");
        std::u16string path(reinterpret_cast<const char16_t*>(buffer.data()), length);
        const std::size_t slash = path.find_last_of(u"\\/");
        if (slash == std::u16string::npos) throw std::runtime_error("module_path_unavailable");
        return path.substr(0, slash);
    };
    system.attributes = [](std::u16string_view path) {
        const DWORD attributes = GetFileAttributesW(wide(path).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return PathAttributes{};
        return PathAttributes{true, (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                              (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
    };
    system.openShareRead = [](std::u16string_view path, bool folder) -> OpenHandle {
        const HANDLE handle = CreateFileW(wide(path).c_str(), folder ? FILE_READ_ATTRIBUTES : GENERIC_READ,
                                          FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          folder ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return nullptr;
        return OpenHandle(handle, [](void* h) { CloseHandle(h); });
    };
    system.readFile = [](std::u16string_view path, const std::function<void(std::span<const std::uint8_t>)>& block) {
        FileHandle file;
        file.handle = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file.handle == INVALID_HANDLE_VALUE) return false;
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
            DWORD read = 0;
            if (!ReadFile(file.handle, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
                throw std::runtime_error("driver_hash_failed");
            }
            if (read == 0) break;
            block(std::span<const std::uint8_t>(buffer.data(), read));
        }
        return true;
    };
    system.authenticodeTrusted = authenticodeTrusted;
    system.catalogCoversFile = catalogCoversFile;
    system.security = [](std::u16string_view path) {
        return host::platformDataDirectoryAccess().readSecurity(std::filesystem::path(wide(path)));
    };
    return system;
}

}  // namespace display_helper
