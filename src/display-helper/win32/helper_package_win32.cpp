// The driver package's Windows calls: attributes, share-read handles, streamed reads,
// WinVerifyTrust on a file and on a catalog member, the owner and DACL of a path, and the
// viewport change's private files, moves and folder listing.
#include <windows.h>

#include <sddl.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
#include <mscat.h>

#include <optional>
#include <vector>

#include "display-helper/helper_package.h"
#include "foundation/text/text.h"

namespace display_helper {
namespace {

// Copies unit by unit, which keeps surrogates intact because wchar_t also has 16 bits on Windows.
// The copy supplies the terminating zero that a string_view doesn't promise and the Windows calls
// need.
std::wstring wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

// Closes the handle when the scope ends, also when an exception leaves it. The empty value is
// INVALID_HANDLE_VALUE, since that is what CreateFileW returns on failure. Code that closes the
// handle itself must put this value back, as writePrivateFile does, or it would be closed twice.
struct FileHandle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~FileHandle() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

// WinVerifyTrust keeps state in data after the verify step, and a second call with the close
// action releases it, whatever the verdict was. The verdict is saved first because the close call
// has its own result. Everything data points to must stay alive until both calls are done.
LONG verifyTrust(WINTRUST_DATA& data) {
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    const LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return result;
}

// Zero is the only result that counts as trusted; every other status becomes false. No window is
// shown, so this also works where nobody could answer one.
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

// GetModuleHandleW loads nothing and relies on wintrust.dll already being in the process through
// the direct WinVerifyTrust calls. A missing module or export gives null, which the caller must
// test before calling. The step through void* avoids a direct cast between unrelated function
// types.
template <typename Function>
Function wintrustFunction(const char* name) {
    const HMODULE module = GetModuleHandleW(L"wintrust.dll");
    return module == nullptr ? nullptr : reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Hashes the member file, turns the hash into the tag under which a catalog lists its members, and
// lets WinVerifyTrust check catalog and member together. A failure at any step gives false. After
// the context is acquired there is no early return, so each of these outcomes reaches the release
// at the end.
bool catalogCoversFile(std::u16string_view catalogPath, std::u16string_view memberPath) {
    const auto acquire = wintrustFunction<AcquireContext2>("CryptCATAdminAcquireContext2");
    const auto calcHash = wintrustFunction<CalcHash2>("CryptCATAdminCalcHashFromFileHandle2");
    HCATADMIN admin = nullptr;
    if (acquire == nullptr || calcHash == nullptr || !acquire(&admin, nullptr, L"SHA256", nullptr, 0)) return false;
    bool covered = false;
    const std::wstring catalog = wide(catalogPath);
    const std::wstring member = wide(memberPath);
    FileHandle file;
    // Sharing only reads keeps writers out while the handle is open, so the bytes hashed here are
    // still the bytes WinVerifyTrust sees through the same handle. The open fails if someone
    // already has the file open for writing.
    file.handle = CreateFileW(member.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD size = 0;
    // The first call has no buffer and only asks for the hash size. The size is bounded before it
    // is used for an allocation; SHA-256 gives 32 bytes.
    if (file.handle != INVALID_HANDLE_VALUE && calcHash(admin, file.handle, &size, nullptr, 0) &&
        size >= 1 && size <= 128) {
        std::vector<BYTE> hash(size);
        if (calcHash(admin, file.handle, &size, hash.data(), 0)) {
            std::wstring tag;
            static const wchar_t digits[] = L"0123456789ABCDEF";
            // Writes two upper-case digits per byte, high half first: 0x3F becomes "3F", and 32
            // bytes become 64 characters.
            for (const BYTE b : hash) {
                tag.push_back(digits[b >> 4]);
                tag.push_back(digits[b & 0xF]);
            }
            // The structure holds bare pointers into catalog, tag, member and hash, so none of
            // them may change or go away before verifyTrust returns.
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

// Fills a table of functions that capture nothing, so the table carries no state between calls.
// Failure is reported in different ways: some entries throw a code, others return null, false, an
// outcome or an empty optional, which the caller has to check.
PackageSystem platformPackageSystem() {
    PackageSystem system;
    system.moduleDirectory = [] {
        // 32768 units is enough for the longest extended path. When the buffer is too small,
        // GetModuleFileNameW cuts the name and returns the buffer size, so a length equal to the
        // size is refused too.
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
        // Any failure gives the default attributes, whether the path is missing or merely can't be
        // queried. Where that difference matters, presence tells the two apart.
        if (attributes == INVALID_FILE_ATTRIBUTES) return PathAttributes{};
        return PathAttributes{true, (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                              (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
    };
    system.openShareRead = [](std::u16string_view path, bool folder) -> OpenHandle {
        // Windows opens a folder only with the backup semantics flag, and reading its attributes
        // is all that is asked for. A file is opened for reading, which keeps writers out for as
        // long as the returned handle lives.
        const HANDLE handle = CreateFileW(wide(path).c_str(), folder ? FILE_READ_ATTRIBUTES : GENERIC_READ,
                                          FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          folder ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return nullptr;
        return OpenHandle(handle, [](void* h) { CloseHandle(h); });
    };
    // Passes the file on in blocks of at most 65536 bytes; 150000 bytes arrive as 65536, 65536 and
    // 18928. The buffer is reused, so a span is valid only during its callback. False means the
    // file couldn't be opened, while an empty file returns true without a callback.
    system.readFile = [](std::u16string_view path, const std::function<void(std::span<const std::uint8_t>)>& block) {
        FileHandle file;
        file.handle = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file.handle == INVALID_HANDLE_VALUE) return false;
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
            DWORD read = 0;
            // An error midway throws instead of returning false, because earlier blocks may
            // already have reached the caller and a hash over them would be incomplete.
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
    system.pinFolder = [](std::u16string_view path) -> OpenHandle {
        // The reparse flag opens a link itself instead of following it, so the check below can
        // recognise and refuse it. The attributes are read through this handle, not by path, and
        // so describe the very object that is returned.
        const HANDLE handle = CreateFileW(wide(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return nullptr;
        // Ownership is taken before the check, so the refusing return closes the handle as well.
        OpenHandle pin(handle, [](void* h) { CloseHandle(h); });
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof(tag)) ||
            (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return nullptr;
        }
        return pin;
    };
    system.readWholeFile = [](std::u16string_view path, std::size_t maxBytes) {
        WholeFile file;
        FileHandle opened;
        opened.handle = CreateFileW(wide(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (opened.handle == INVALID_HANDLE_VALUE) return file;
        FILE_ATTRIBUTE_TAG_INFO tag{};
        LARGE_INTEGER size{};
        // Folders, links, empty files and files above maxBytes are refused before any memory is
        // allocated. The size is tested for being positive before the unsigned cast, and exactly
        // maxBytes is still accepted.
        if (!GetFileInformationByHandleEx(opened.handle, FileAttributeTagInfo, &tag, sizeof(tag)) ||
            (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
            !GetFileSizeEx(opened.handle, &size) || size.QuadPart <= 0 ||
            static_cast<std::uint64_t>(size.QuadPart) > maxBytes) {
            file.outcome = WholeFile::Outcome::untrusted;
            return file;
        }
        file.bytes.resize(static_cast<std::size_t>(size.QuadPart));
        DWORD read = 0;
        // A short read counts as a failure, and the bytes are cleared so that no partial content
        // leaves with the outcome.
        if (!ReadFile(opened.handle, file.bytes.data(), static_cast<DWORD>(file.bytes.size()), &read, nullptr) ||
            read != file.bytes.size()) {
            file.bytes.clear();
            file.outcome = WholeFile::Outcome::readFailed;
            return file;
        }
        file.outcome = WholeFile::Outcome::read;
        return file;
    };
    system.writePrivateFile = [](std::u16string_view path, std::string_view bytes, bool readable) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        // SYSTEM and Administrators get full access, and signed-in users get read access only in
        // the readable form. The P blocks rules inherited from the folder, which could otherwise
        // widen access.
        const wchar_t* rule = readable ? L"O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)"
                                       : L"O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(rule, SDDL_REVISION_1, &descriptor, nullptr)) {
            throw std::runtime_error("viewport_acl_failed");
        }
        SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
        const std::wstring target = wide(path);
        FileHandle file;
        // CREATE_NEW fails if the name exists. That matters because the descriptor applies only to
        // a newly created file; an existing one would keep its own access rules. The new file has
        // its final rules from the first moment.
        file.handle = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_NEW,
                                  FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr);
        // The descriptor must live until CreateFileW has used it, and is freed before the failure
        // check so that the throw doesn't leak it.
        LocalFree(descriptor);
        if (file.handle == INVALID_HANDLE_VALUE) throw std::runtime_error("viewport_private_file_create_failed");
        DWORD written = 0;
        if (!WriteFile(file.handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            written != bytes.size() || !FlushFileBuffers(file.handle)) {
            // The handle doesn't share deletion, so the file must be closed before DeleteFileW can
            // remove the incomplete result. Resetting the handle keeps the destructor from closing
            // it again.
            CloseHandle(file.handle);
            file.handle = INVALID_HANDLE_VALUE;
            DeleteFileW(target.c_str());
            throw std::runtime_error("viewport_private_file_write_failed");
        }
    };
    system.presence = [](std::u16string_view path) {
        if (GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES) return PackageSystem::Presence::present;
        // Only the two "not found" errors prove absence. Others, such as access denied, give
        // unknown, so a caller doesn't take an unreadable path for a free one.
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PackageSystem::Presence::missing
                                                                               : PackageSystem::Presence::unknown;
    };
    system.moveFile = [](std::u16string_view from, std::u16string_view to) {
        // Without the replace and copy flags, the move fails if the target exists or lies on
        // another volume. Write-through makes the call wait until the move is on disk.
        return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH) != FALSE;
    };
    system.replaceFile = [](std::u16string_view target, std::u16string_view replacement) {
        // Unlike moveFile, this needs an existing target. The replacement's content takes over the
        // target's name and access rules, and no backup is kept.
        return ReplaceFileW(wide(target).c_str(), wide(replacement).c_str(), nullptr, 0, nullptr, nullptr) != FALSE;
    };
    system.deleteFile = [](std::u16string_view path) { return DeleteFileW(wide(path).c_str()) != FALSE; };
    // Returns the names without their folder, subfolders included. An empty optional means the
    // listing failed, which differs from an empty list for a folder with nothing in it.
    system.folderNames = [](std::u16string_view folder) -> std::optional<std::vector<std::u16string>> {
        std::wstring pattern = wide(folder);
        if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern.push_back(L'\\');
        pattern.push_back(L'*');
        WIN32_FIND_DATAW entry{};
        const HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
        if (find == INVALID_HANDLE_VALUE) return std::nullopt;
        std::vector<std::u16string> names;
        do {
            const std::u16string name(reinterpret_cast<const char16_t*>(entry.cFileName));
            if (name != u"." && name != u"..") names.push_back(name);
        } while (FindNextFileW(find, &entry));
        // Read before FindClose, which may overwrite the error. Only "no more files" marks a
        // complete listing; after any other error the names collected so far are dropped.
        const DWORD stop = GetLastError();
        FindClose(find);
        if (stop != ERROR_NO_MORE_FILES) return std::nullopt;
        return names;
    };
    system.processId = [] { return static_cast<std::uint32_t>(GetCurrentProcessId()); };
    return system;
}

}  // namespace display_helper
