// Protected files on Windows: no-reparse opens, folders held without delete sharing, final-path
// checks, and renames and deletes through the open handle.
#include <windows.h>
#include <aclapi.h>

#include <system_error>
#include <vector>

#include "foundation/files/data_dir.h"
#include "foundation/files/protected_file.h"
#include "foundation/files/win32/final_path.h"
#include "foundation/platform/win32/handles.h"
#include "foundation/platform/win32/process_facts.h"

namespace host {

namespace {

namespace fs = std::filesystem;

HANDLE handleOf(const NativeFile& file) { return reinterpret_cast<HANDLE>(file.value()); }

void closeFileHandle(std::intptr_t value) { ::CloseHandle(reinterpret_cast<HANDLE>(value)); }

std::wstring longPath(const fs::path& path) {
    const std::u16string extended = extendedLengthPath(path.u16string());
    return std::wstring(reinterpret_cast<const wchar_t*>(extended.data()), extended.size());
}

OpenAnswer answerFor(HANDLE handle, bool missingIsRefusal) {
    OpenAnswer answer;
    if (handle != INVALID_HANDLE_VALUE) {
        answer.outcome = OpenOutcome::Opened;
        answer.file = NativeFile(reinterpret_cast<std::intptr_t>(handle), closeFileHandle);
        return answer;
    }
    const DWORD error = ::GetLastError();
    const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    answer.outcome = missing && !missingIsRefusal ? OpenOutcome::Missing : OpenOutcome::Refused;
    return answer;
}

OpenAnswer openDirectory(const NativeFile*, const fs::path& path, bool create) {
    const std::wstring full = longPath(path);
    if (create && !::CreateDirectoryW(full.c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return OpenAnswer{};
    }
    // No delete sharing: while held, the folder cannot be renamed, removed or replaced.
    const HANDLE handle = ::CreateFileW(
        full.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return answerFor(handle, create);
}

OpenAnswer openFile(const NativeFile*, const fs::path& path, FileOpenKind kind) {
    DWORD access = READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    DWORD share = FILE_SHARE_READ;
    DWORD disposition = OPEN_EXISTING;
    DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT;
    switch (kind) {
        case FileOpenKind::ReadSmall:
            access |= FILE_READ_DATA;
            break;
        case FileOpenKind::ReadShared:
            access |= FILE_READ_DATA;
            share = FILE_SHARE_READ | FILE_SHARE_WRITE;
            break;
        case FileOpenKind::DeleteExisting:
            access |= DELETE;
            break;
        case FileOpenKind::StaleTemp:
            access |= DELETE;
            share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
            flags |= FILE_FLAG_BACKUP_SEMANTICS;
            break;
        case FileOpenKind::CreateNew:
            access |= GENERIC_WRITE | DELETE;
            share = 0;
            disposition = CREATE_NEW;
            flags |= FILE_ATTRIBUTE_NORMAL;
            break;
        case FileOpenKind::CreateAlways:
            access |= GENERIC_WRITE;
            share = 0;
            disposition = CREATE_ALWAYS;
            flags |= FILE_ATTRIBUTE_NORMAL;
            break;
        case FileOpenKind::AppendLog:
            // Append data only: every write lands at the end, whoever else appends.
            access |= FILE_APPEND_DATA | FILE_READ_DATA;
            disposition = OPEN_ALWAYS;
            flags |= FILE_ATTRIBUTE_NORMAL;
            break;
    }
    const std::wstring full = longPath(path);
    const HANDLE handle =
        ::CreateFileW(full.c_str(), access, share, nullptr, disposition, flags, nullptr);
    return answerFor(handle, disposition != OPEN_EXISTING);
}

// Fails closed: an owner that cannot be read counts as foreign.
bool ownerIsForeign(HANDLE handle) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                          nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return true;
    }
    const LocalMemory<void> holder(descriptor);
    if (owner == nullptr) return true;
    if (::IsWellKnownSid(owner, WinLocalSystemSid) ||
        ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) {
        return false;
    }
    static const std::vector<std::uint8_t> self = processUserSid();
    return self.empty() || !::EqualSid(owner, const_cast<std::uint8_t*>(self.data()));
}

std::optional<FileFacts> fileFacts(const NativeFile& file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handleOf(file), &info)) return std::nullopt;
    FileFacts facts;
    facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts.reparsePoint = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    facts.plainFile = !facts.directory && !facts.reparsePoint &&
                      ::GetFileType(handleOf(file)) == FILE_TYPE_DISK;
    facts.links = info.nNumberOfLinks;
    facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    facts.foreignOwner = ownerIsForeign(handleOf(file));
    return facts;
}

std::optional<FileFacts> pathFacts(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(longPath(path).c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
        throw fs::filesystem_error("Cannot read file attributes", path,
                                   std::error_code(static_cast<int>(error), std::system_category()));
    }
    FileFacts facts;
    facts.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts.reparsePoint = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    facts.plainFile = !facts.directory && !facts.reparsePoint;
    facts.links = 1;  // only an open handle tells; the checks that matter use fileFacts
    facts.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return facts;
}

fs::path finalPath(const NativeFile& file) { return fs::path(finalPathOfHandle(handleOf(file))); }

bool samePath(const fs::path& a, const fs::path& b) {
    return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

bool readBytes(const NativeFile& file, std::size_t size, std::string& out) {
    out.assign(size, '\0');
    DWORD got = 0;
    if (size > 0 && !::ReadFile(handleOf(file), out.data(), static_cast<DWORD>(size), &got, nullptr)) {
        return false;
    }
    out.resize(got);
    return true;
}

bool readByteAt(const NativeFile& file, std::uint64_t offset, char& out) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return ::ReadFile(handleOf(file), &out, 1, &got, &at) && got == 1;
}

bool writeBytes(const NativeFile& file, std::string_view bytes) {
    DWORD written = 0;
    return ::WriteFile(handleOf(file), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                       nullptr) &&
           written == bytes.size();
}

bool flush(const NativeFile& file) { return ::FlushFileBuffers(handleOf(file)) != FALSE; }

// The rename information wants the system's own form of a full path: "\??\C:\..." for what
// the final path reports as "\\?\C:\...".
std::wstring systemPath(const fs::path& path) {
    std::wstring text = path.wstring();
    if (text.rfind(L"\\\\?\\", 0) == 0) text.replace(0, 4, L"\\??\\");
    return text;
}

bool renameOpenFile(const NativeFile& file, const NativeFile&, const fs::path&, const fs::path& to) {
    const std::wstring target = systemPath(to);
    std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    return ::SetFileInformationByHandle(handleOf(file), FileRenameInfo, info,
                                        static_cast<DWORD>(buffer.size())) != FALSE;
}

bool deleteOpenFile(const NativeFile& file, const NativeFile*, const fs::path&) {
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(handleOf(file), FileDispositionInfo, &info, sizeof info) !=
           FALSE;
}

std::uint32_t moveReplace(const fs::path& from, const fs::path& to) {
    if (::MoveFileExW(longPath(from).c_str(), longPath(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return 0;
    }
    return ::GetLastError();
}

bool removeFile(const fs::path& path) { return ::DeleteFileW(longPath(path).c_str()) != FALSE; }

}  // namespace

ProtectedFileAccess windowsProtectedFileAccess() {
    ProtectedFileAccess access;
    access.openDirectory = openDirectory;
    access.openFile = openFile;
    access.fileFacts = fileFacts;
    access.pathFacts = pathFacts;
    access.finalPath = finalPath;
    access.samePath = samePath;
    access.read = readBytes;
    access.readByteAt = readByteAt;
    access.write = writeBytes;
    access.flush = flush;
    access.renameOpenFile = renameOpenFile;
    access.deleteOpenFile = deleteOpenFile;
    access.moveReplace = moveReplace;
    access.removeFile = removeFile;
    return access;
}

ProtectedFileAccess platformProtectedFileAccess() { return windowsProtectedFileAccess(); }

}  // namespace host
