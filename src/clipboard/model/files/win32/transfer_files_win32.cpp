// The clipboard storage folder's file calls on Windows: extended-length paths, reparse points
// opened as themselves, the private access list from SDDL for SYSTEM, Administrators and the
// process token's user, Zone.Identifier streams, delete dispositions through verified handles.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <memory>
#include <string>

#include "clipboard/model/files/clipboard_storage.h"
#include "clipboard/model/files/local_files.h"
#include "clipboard/model/files/transfer_files.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/wine_standins.h"
#include "foundation/text/win32/wide_text.h"

namespace host::clipboard {
namespace {

TransferHandle own(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return nullptr;
    return TransferHandle(handle, [](void* h) { CloseHandle(static_cast<HANDLE>(h)); });
}

HANDLE raw(const TransferHandle& handle) { return static_cast<HANDLE>(handle.get()); }

std::u16string longPath(const std::u16string& path) { return host::extendedLengthPath(path); }

// The process token's user: its SID buffer (TOKEN_USER) and its text.
struct ProcessUser {
    std::vector<std::uint8_t> buffer;
    std::wstring sidText;
    PSID sid() const { return buffer.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid; }
};

const ProcessUser& processUser() {
    static const ProcessUser user = [] {
        ProcessUser u;
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return u;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        if (size > 0 && size <= 65535) {
            u.buffer.resize(size);
            if (!GetTokenInformation(token, TokenUser, u.buffer.data(), size, &size)) u.buffer.clear();
        }
        CloseHandle(token);
        LPWSTR text = nullptr;
        if (!u.buffer.empty() && ConvertSidToStringSidW(u.sid(), &text)) {
            u.sidText = text;
            LocalFree(text);
        }
        return u;
    }();
    return user;
}

// "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;<user>)", with an owner when asked.
struct PrivateDescriptor {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{};
    explicit PrivateDescriptor(bool withOwner) {
        const ProcessUser& user = processUser();
        if (user.sidText.empty()) return;
        std::wstring sddl = (withOwner ? L"O:" + user.sidText : std::wstring()) +
                            L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user.sidText + L")";
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
            descriptor = nullptr;
        attributes.nLength = sizeof attributes;
        attributes.lpSecurityDescriptor = descriptor;
        attributes.bInheritHandle = FALSE;
    }
    ~PrivateDescriptor() {
        if (descriptor != nullptr) LocalFree(descriptor);
    }
    SECURITY_ATTRIBUTES* get() { return descriptor != nullptr ? &attributes : nullptr; }
};

bool trustedOwner(PSID owner) {
    if (owner == nullptr) return false;
    const ProcessUser& user = processUser();
    if (user.sid() != nullptr && EqualSid(owner, user.sid())) return true;
    return IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
}

}  // namespace

TransferFileAccess windowsTransferFileAccess() {
    TransferFileAccess a;
    a.separator = u'\\';
    a.createDirectory = [](const std::u16string& path, bool privateAcl) -> std::uint32_t {
        PrivateDescriptor descriptor(false);
        if (privateAcl && descriptor.get() == nullptr) return ERROR_INVALID_SECURITY_DESCR;
        if (CreateDirectoryW(host::asWide(longPath(path)), privateAcl ? descriptor.get() : nullptr)) return 0;
        return GetLastError();
    };
    a.open = [](const std::u16string& path, TransferOpen mode, std::uint32_t& error) -> TransferHandle {
        DWORD access = 0, share = 0, disposition = OPEN_EXISTING, flags = FILE_FLAG_OPEN_REPARSE_POINT;
        PrivateDescriptor descriptor(false);
        SECURITY_ATTRIBUTES* security = nullptr;
        switch (mode) {
        case TransferOpen::lockDirectory:
            access = FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC;
            share = FILE_SHARE_READ | FILE_SHARE_WRITE;
            flags |= FILE_FLAG_BACKUP_SEMANTICS;
            break;
        case TransferOpen::inspect:
            access = FILE_READ_ATTRIBUTES;
            share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
            flags |= FILE_FLAG_BACKUP_SEMANTICS;
            break;
        case TransferOpen::createNew:
            access = GENERIC_WRITE;
            disposition = CREATE_NEW;
            flags |= FILE_ATTRIBUTE_NORMAL;
            security = descriptor.get();
            break;
        case TransferOpen::deleteFile:
            access = DELETE | FILE_READ_ATTRIBUTES;
            share = FILE_SHARE_READ | FILE_SHARE_WRITE;
            break;
        case TransferOpen::deleteEntry:
            access = DELETE | FILE_READ_ATTRIBUTES;
            share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
            flags |= FILE_FLAG_BACKUP_SEMANTICS;
            break;
        case TransferOpen::readProtected:
            access = GENERIC_READ | READ_CONTROL;
            share = FILE_SHARE_READ;
            break;
        case TransferOpen::readData:
            access = GENERIC_READ;
            share = FILE_SHARE_READ;
            flags = FILE_FLAG_SEQUENTIAL_SCAN;
            break;
        }
        HANDLE h = CreateFileW(host::asWide(longPath(path)), access, share, security, disposition, flags, nullptr);
        if (h == INVALID_HANDLE_VALUE && mode == TransferOpen::lockDirectory) {
            // Without the right to change its access list the folder is still held the same way.
            h = CreateFileW(host::asWide(longPath(path)), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING, flags, nullptr);
        }
        error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        return own(h);
    };
    a.attributeTag = [](const TransferHandle& handle, std::uint32_t& attributes) {
        FILE_ATTRIBUTE_TAG_INFO info{};
        if (!GetFileInformationByHandleEx(raw(handle), FileAttributeTagInfo, &info, sizeof info)) return false;
        attributes = info.FileAttributes;
        return true;
    };
    a.write = [](const TransferHandle& handle, std::span<const std::uint8_t> bytes, std::uint32_t& written) -> std::uint32_t {
        DWORD n = 0;
        written = 0;
        if (!WriteFile(raw(handle), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) return GetLastError();
        written = n;
        return 0;
    };
    a.flush = [](const TransferHandle& handle) { return FlushFileBuffers(raw(handle)) != 0; };
    a.fileSize = [](const TransferHandle& handle, std::int64_t& size) {
        LARGE_INTEGER v{};
        if (!GetFileSizeEx(raw(handle), &v)) return false;
        size = v.QuadPart;
        return true;
    };
    a.read = [](const TransferHandle& handle, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& read) -> std::uint32_t {
        DWORD n = 0;
        read = 0;
        if (!ReadFile(raw(handle), buffer, size, &n, nullptr)) return GetLastError();
        read = n;
        return 0;
    };
    a.seek = [](const TransferHandle& handle, std::int64_t move, std::uint32_t origin, std::uint64_t& position) {
        LARGE_INTEGER distance{};
        distance.QuadPart = move;
        LARGE_INTEGER at{};
        if (origin > 2 || !SetFilePointerEx(raw(handle), distance, &at, origin)) return false;
        position = static_cast<std::uint64_t>(at.QuadPart);
        return true;
    };
    a.setDeleteDisposition = [](const TransferHandle& handle) {
        FILE_DISPOSITION_INFO info{};
        info.DeleteFile = TRUE;
        return SetFileInformationByHandle(raw(handle), FileDispositionInfo, &info, sizeof info) != 0;
    };
    a.removeDirectory = [](const std::u16string& path) { return RemoveDirectoryW(host::asWide(longPath(path))) != 0; };
    a.deleteFile = [](const std::u16string& path) { return DeleteFileW(host::asWide(longPath(path))) != 0; };
    a.moveNew = [](const std::u16string& from, const std::u16string& to) {
        return MoveFileExW(host::asWide(longPath(from)), host::asWide(longPath(to)), MOVEFILE_WRITE_THROUGH) != 0;
    };
    a.attributes = [](const std::u16string& path) -> std::optional<std::uint32_t> {
        const DWORD attributes = GetFileAttributesW(host::asWide(longPath(path)));
        if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
        return attributes;
    };
    a.attributesEx = [](const std::u16string& path, std::uint32_t& attributes, std::uint64_t& size, std::uint64_t& time) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!GetFileAttributesExW(host::asWide(longPath(path)), GetFileExInfoStandard, &data)) return false;
        attributes = data.dwFileAttributes;
        size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
        time = (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
        return true;
    };
    a.setAttributes = [](const std::u16string& path, std::uint32_t attributes) {
        return SetFileAttributesW(host::asWide(longPath(path)), attributes) != 0;
    };
    a.setWriteTime = [](const TransferHandle& handle, std::uint64_t time) {
        FILETIME t{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
        return SetFileTime(raw(handle), nullptr, nullptr, &t) != 0;
    };
    a.freeSpace = [](const std::u16string& folder) -> std::optional<std::uint64_t> {
        ULARGE_INTEGER free{};
        if (!GetDiskFreeSpaceExW(host::asWide(longPath(folder)), &free, nullptr, nullptr)) return std::nullopt;
        return free.QuadPart;
    };
    a.namedStreams = [](const TransferHandle& handle) {
        DWORD flags = 0;
        return GetVolumeInformationByHandleW(raw(handle), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
               (flags & FILE_NAMED_STREAMS) != 0;
    };
    a.writeZoneIdentifier = [](const std::u16string& path, std::span<const std::uint8_t> text) {
        const HANDLE h = CreateFileW(host::asWide(longPath(path + u":Zone.Identifier")), GENERIC_WRITE, 0, nullptr,
                                     CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        DWORD n = 0;
        const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) && n == text.size();
        CloseHandle(h);
        return ok;
    };
    a.ownerTrusted = [](const TransferHandle& handle) {
        PSID owner = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (GetSecurityInfo(raw(handle), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
            return false;
        const bool trusted = trustedOwner(owner) && dacl != nullptr;
        LocalFree(descriptor);
        return trusted;
    };
    a.securePrivateDirectory = [](const TransferHandle& handle) {
        PSID owner = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR before = nullptr;
        if (GetSecurityInfo(raw(handle), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &dacl, nullptr, &before) != ERROR_SUCCESS)
            return DirectorySecurity::ownerUntrusted;
        const bool ownerOk = trustedOwner(owner) && dacl != nullptr;
        LocalFree(before);
        if (!ownerOk) return DirectorySecurity::ownerUntrusted;
        PrivateDescriptor wanted(false);
        BOOL present = FALSE, defaulted = FALSE;
        PACL wantedDacl = nullptr;
        if (wanted.descriptor == nullptr || !GetSecurityDescriptorDacl(wanted.descriptor, &present, &wantedDacl, &defaulted) ||
            !present || wantedDacl == nullptr)
            return DirectorySecurity::cannotRestrict;
        if (SetSecurityInfo(raw(handle), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, wantedDacl, nullptr) != ERROR_SUCCESS)
            return DirectorySecurity::cannotRestrict;
        PSECURITY_DESCRIPTOR after = nullptr;
        if (GetSecurityInfo(raw(handle), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &dacl, nullptr, &after) != ERROR_SUCCESS)
            return DirectorySecurity::aclUntrusted;
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        bool ok = trustedOwner(owner) && dacl != nullptr && GetSecurityDescriptorControl(after, &control, &revision) &&
                  (control & SE_DACL_PROTECTED) != 0;
        for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
                ok = false;
                break;
            }
            ok = trustedOwner(reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
        }
        LocalFree(after);
        // Wine keeps the list just set only as mode bits, never protected: the Wine test build
        // judges what it reads back by its stand-in.
        if (!ok) ok = host::wineStandInTrustsHandle(raw(handle), "clipboard transfer folder");
        return ok ? DirectorySecurity::ok : DirectorySecurity::aclUntrusted;
    };
    a.listFolder = [](const std::u16string& folder, std::size_t limit, std::vector<TransferDirectoryEntry>& entries,
                      bool& more) -> std::uint32_t {
        more = false;
        WIN32_FIND_DATAW data{};
        const std::u16string pattern = longPath(folder) + u"\\*";
        HANDLE find = FindFirstFileExW(host::asWide(pattern), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
        if (find == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            return error == ERROR_FILE_NOT_FOUND ? 0 : error;
        }
        do {
            const std::wstring name = data.cFileName;
            if (name == L"." || name == L"..") continue;
            if (entries.size() >= limit) {
                more = true;
                break;
            }
            entries.push_back({host::fromWide(name), data.dwFileAttributes,
                               (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime});
        } while (FindNextFileW(find, &data));
        FindClose(find);
        return 0;
    };
    a.systemTime = [] {
        FILETIME t{};
        GetSystemTimeAsFileTime(&t);
        return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
    };
    a.isAbsolute = isWindowsAbsolutePath;
    a.rootPrefix = [](std::u16string_view path) -> std::u16string {
        auto sep = [](char16_t c) { return c == u'\\' || c == u'/'; };
        std::size_t end = 0;
        if (path.size() >= 3 && path[1] == u':') {
            end = 2;
        } else if (path.size() >= 2 && sep(path[0]) && sep(path[1])) {
            // \\server\share or \\?\X: or \\?\UNC\server\share
            std::size_t at = 2;
            int parts = (path.size() > 2 && (path[2] == u'?' || path[2] == u'.')) ? 2 : 2;
            if (path.substr(2).starts_with(u"?\\UNC\\") || path.substr(2).starts_with(u"?/UNC/")) parts = 4;
            for (int i = 0; i < parts && at < path.size(); ++i) {
                while (at < path.size() && !sep(path[at])) ++at;
                if (i + 1 < parts && at < path.size()) ++at;
            }
            end = at;
        }
        while (end < path.size() && sep(path[end])) ++end;
        return std::u16string(path.substr(0, end));
    };
    return a;
}

std::u16string clipboardLocalStorageFolder() {
    PWSTR folder = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
    if (FAILED(hr)) {
        if (folder != nullptr) CoTaskMemFree(folder);
        char code[16];
        std::snprintf(code, sizeof code, "%lx", static_cast<unsigned long>(hr));
        throw std::runtime_error(std::string("Clipboard local storage (0x") + code + ")");
    }
    std::u16string path = host::fromWide(folder);
    CoTaskMemFree(folder);
    return path + u"\\Zorvane\\ClipboardTransfers";
}

}  // namespace host::clipboard
