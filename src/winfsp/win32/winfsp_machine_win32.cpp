// The WinFsp machine's Windows calls: the MSI product list, the installation key, version
// resources, the package held open without write or delete sharing, WinVerifyTrust on that
// handle, msiexec, the loader and the install record.
#include <windows.h>

#include <msi.h>
#include <softpub.h>
#include <wintrust.h>

#include <string>
#include <vector>

#include "foundation/crypto/payload_digest.h"
#include "foundation/text/text.h"
#include "winfsp/winfsp_machine.h"

namespace zorvane::winfsp {
namespace {

// On Windows wchar_t is 16 bits wide like char16_t, so the buffer is passed on without conversion.
// The pointer lives only as long as the string it came from, so never keep the result of a call on
// a temporary.
const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
std::u16string narrowed(const wchar_t* text) { return std::u16string(reinterpret_cast<const char16_t*>(text)); }

// Walks the products sharing the upgrade code by rising index until the enumeration returns
// anything but success. A product whose version cannot be read still adds an empty entry, because
// Machine::installedVersion counts each entry as an installed WinFsp.
std::vector<std::optional<std::string>> relatedProducts() {
    std::vector<std::optional<std::string>> versions;
    for (DWORD index = 0;; ++index) {
        // A product code is 38 characters with its braces, plus the terminator.
        wchar_t product[39] = {};
        if (MsiEnumRelatedProductsW(reinterpret_cast<LPCWSTR>(kWinFspUpgradeCode), 0, index, product) != ERROR_SUCCESS) {
            break;
        }
        wchar_t value[64] = {};
        // Counted in characters, not bytes, and overwritten by the call, so it has to be set
        // afresh for each product.
        DWORD size = 64;
        if (MsiGetProductInfoW(product, INSTALLPROPERTY_VERSIONSTRING, value, &size) != ERROR_SUCCESS) {
            versions.emplace_back(std::nullopt);
            continue;
        }
        try {
            versions.emplace_back(host::toUtf8(narrowed(value)));
        } catch (const std::exception&) {
            versions.emplace_back(std::nullopt);
        }
    }
    return versions;
}

std::optional<std::u16string> installDirectory() {
    wchar_t value[260] = {};
    // RegGetValueW counts in bytes, unlike the MSI call above: 260 characters are 520 bytes. A
    // longer value makes the call fail and reads as no directory.
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(kWinFspInstallKey), L"InstallDir", RRF_RT_REG_SZ,
                     nullptr, value, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return narrowed(value);
}

PathKind kindOf(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(wide(path));
    // Any failed query lands here, so a path that may not be looked at also counts as Missing.
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::Missing;
    // Tested before the reparse bit, since a folder link carries both attributes and has to come
    // out as Directory.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::Directory;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::ReparsePoint;
    return PathKind::File;
}

// The version is packed in 16-bit halves: 0x00020001 and 0x62440000 give 2, 1 and 25156. The
// lowest half, the fourth group, is dropped.
std::optional<WinFspVersion> versionResource(const std::u16string& path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(wide(path), &ignored);
    if (size == 0) return std::nullopt;
    std::vector<std::uint8_t> block(size);
    if (!GetFileVersionInfoW(wide(path), 0, size, block.data())) return std::nullopt;
    // Will point into block, not to memory of its own, so block has to outlive the reads below.
    void* fixed = nullptr;
    UINT length = 0;
    // 52 bytes is the size of VS_FIXEDFILEINFO; a shorter answer must not be read through that
    // type.
    if (!VerQueryValueW(block.data(), L"\\", &fixed, &length) || fixed == nullptr || length < 52) return std::nullopt;
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    return WinFspVersion{HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS), HIWORD(info->dwFileVersionLS),
                         true};
}

// Backup semantics let a folder be opened and the reparse flag opens a link itself, so both come
// back as a HeldFile with its flag set instead of failing or leading to the link's target.
std::optional<HeldFile> openHeldFile(const std::u16string& path) {
    // Shared for reading only: while this handle lives nobody can open the package for writing
    // or deleting, so it cannot be replaced or renamed over.
    const HANDLE file = CreateFileW(wide(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    HeldFile held;
    // Ownership is taken before the first query, so each early return below closes the handle.
    // Copies of HeldFile share it, and the last one to go closes it.
    held.owner = std::shared_ptr<void>(file, [](void* h) { CloseHandle(static_cast<HANDLE>(h)); });
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) return std::nullopt;
    held.directory = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    held.reparsePoint = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // Size and blocks keep their defaults here, so a caller has to look at the two flags before
    // using either.
    if (held.directory || held.reparsePoint) return held;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return std::nullopt;
    held.size = static_cast<std::uint64_t>(size.QuadPart);
    // The reader is built on the held handle, so the digest covers this very file and not one
    // reopened by name.
    held.blocks = host::payload::nativeFileBlocks(reinterpret_cast<host::payload::NativeFile>(file));
    return held;
}

bool trusted(const HeldFile& file, const std::u16string& path) {
    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof info;
    info.pcwszFilePath = wide(path);
    // The held handle is what is checked, not whatever the path names by now.
    info.hFile = static_cast<HANDLE>(file.owner.get());
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // Verification leaves provider state in data. The second call, with the close action and the
    // same structure, releases it, and its return value is ignored so that the verdict of the
    // first call stands.
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    const LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return result == 0;
}

std::optional<std::u16string> systemFolder() {
    wchar_t buffer[260] = {};
    const UINT length = GetSystemDirectoryW(buffer, 260);
    // With a buffer that is too small the call returns the length it needs, so a value of 260 or
    // more means nothing usable was written.
    if (length == 0 || length >= 260) return std::nullopt;
    return narrowed(buffer);
}

std::optional<std::uint32_t> runWindowsProcess(const std::u16string& application, const std::u16string& commandLine,
                                               const std::u16string& directory, std::uint32_t limitMs) {
    // CreateProcessW may write into the command line, so it gets a private, writable copy.
    std::u16string line = commandLine;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The program is named separately from the command line, so Windows does not have to work out
    // the executable by splitting the line at spaces.
    if (!CreateProcessW(wide(application), reinterpret_cast<LPWSTR>(line.data()), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, wide(directory), &startup, &process)) {
        return std::nullopt;
    }
    CloseHandle(process.hThread);
    std::uint32_t result = 1;
    // A failed wait takes this branch as well as an elapsed limit, and both are reported as
    // kInstallerTimedOut.
    if (WaitForSingleObject(process.hProcess, limitMs) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        result = kInstallerTimedOut;
    } else {
        DWORD code = 1;
        result = GetExitCodeProcess(process.hProcess, &code) ? code : 1;
    }
    CloseHandle(process.hProcess);
    return result;
}

// Loads the DLL into this process, so its initialisation code runs. The altered search path makes
// Windows look for its dependencies in the DLL's own folder, which needs an absolute path.
std::string loadAndCheck(const std::u16string& dll) {
    const HMODULE module = LoadLibraryExW(wide(dll), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) return "winfsp_load_failed";
    std::string reason;
    for (const char* name : {"FspFileSystemCreate", "FspFileSystemStartDispatcher", "FspFileSystemAcquireDirectoryBuffer"}) {
        if (GetProcAddress(module, name) == nullptr) reason = "winfsp_load_failed";
    }
    // The driver is asked only when the three exports were found, so a load failure is not
    // overwritten by the driver reason.
    if (reason.empty()) {
        using ServiceVersion = LONG(WINAPI*)(PUINT32);
        const auto version = reinterpret_cast<ServiceVersion>(
            reinterpret_cast<void*>(GetProcAddress(module, "FspFsctlServiceVersion")));
        UINT32 value = 0;
        // The null test has to come first, as the call goes through that pointer. A negative
        // status or a version still at 0 counts as no driver.
        if (version == nullptr || version(&value) < 0 || value == 0) reason = "winfsp_driver_missing";
    }
    FreeLibrary(module);
    return reason;
}

void writeRecord(const std::u16string& version) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(kInstallRecordKey), 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return;
    }
    const DWORD one = 1;
    RegSetValueExW(key, L"InstalledByHost", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    // The size is in bytes and includes the terminator: "2.1.25156" has 9 characters, so (9 + 1) *
    // 2 = 20 bytes are stored.
    RegSetValueExW(key, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                   static_cast<DWORD>((version.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
}

}  // namespace

// Fills each entry of the table, so Machine can call them without testing for an empty
// std::function, which would throw.
MachineAccess platformMachineAccess() {
    MachineAccess a;
    a.relatedProductVersions = &relatedProducts;
    a.installDir = &installDirectory;
    a.pathKind = &kindOf;
    a.fileVersion = &versionResource;
    a.openHeld = &openHeldFile;
    a.signatureTrusted = &trusted;
    a.systemDirectory = &systemFolder;
    a.privateLogFolder = &privateInstallerLogFolder;
    a.randomName = [] { return host::randomHexToken(); };
    a.runProcess = &runWindowsProcess;
    a.sleep = [](std::uint32_t ms) { Sleep(ms); };
    a.deleteFile = [](const std::u16string& path) { DeleteFileW(wide(path)); };
    a.checkDll = &loadAndCheck;
    a.writeInstallRecord = &writeRecord;
    return a;
}

}  // namespace zorvane::winfsp
