// The setup program's file steps with Win32: every object opened on itself
// (FILE_FLAG_OPEN_REPARSE_POINT), judged and changed through that handle (file id, attribute
// tag, final path, disposition and rename by handle).
#include <windows.h>
#include <shlobj.h>

#include <cstring>
#include <cwchar>
#include <vector>

#include "foundation/files/data_dir.h"
#include "foundation/platform/win32/handles.h"
#include "setup/engine/payload_engine.h"
#include "setup/engine/payload_files.h"
#include "setup/engine/setup_entry.h"

namespace host::setup {
namespace {

namespace fs = std::filesystem;

OpenError openErrorOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
            return OpenError::NotFound;
        case ERROR_PATH_NOT_FOUND:
            return OpenError::PathNotFound;
        case ERROR_SHARING_VIOLATION:
            return OpenError::SharingViolation;
        default:
            return OpenError::Other;
    }
}

class WindowsHandle final : public PayloadHandle {
public:
    explicit WindowsHandle(HANDLE handle) : handle_(handle) {}

    std::optional<FileIdentity> identity() override {
        FileIdentity identity;
        FILE_ID_INFO info{};
        if (::GetFileInformationByHandleEx(handle_.get(), FileIdInfo, &info, sizeof(info))) {
            identity.volume = info.VolumeSerialNumber;
            static_assert(sizeof(info.FileId) == 16);
            std::memcpy(identity.id.data(), &info.FileId, 16);
            return identity;
        }
        BY_HANDLE_FILE_INFORMATION basic{};
        if (!::GetFileInformationByHandle(handle_.get(), &basic)) return std::nullopt;
        identity.volume = basic.dwVolumeSerialNumber;
        std::memcpy(identity.id.data(), &basic.nFileIndexLow, 4);
        std::memcpy(identity.id.data() + 4, &basic.nFileIndexHigh, 4);
        return identity;
    }
    std::optional<AttributeTag> attributeTag() override {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (!::GetFileInformationByHandleEx(handle_.get(), FileAttributeTagInfo, &tag, sizeof(tag))) return std::nullopt;
        return AttributeTag{(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                            (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
    }
    std::optional<fs::path> finalPath() override {
        std::vector<wchar_t> buffer(512);
        for (int attempt = 0; attempt < 4; ++attempt) {
            const DWORD length = ::GetFinalPathNameByHandleW(handle_.get(), buffer.data(),
                                                            static_cast<DWORD>(buffer.size()), 0);
            if (length == 0) return std::nullopt;
            if (length < buffer.size()) return fs::path(std::wstring(buffer.data(), length));
            buffer.resize(static_cast<std::size_t>(length) + 1);
        }
        return std::nullopt;
    }
    std::optional<std::uint64_t> size() override {
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(handle_.get(), &size) || size.QuadPart < 0) return std::nullopt;
        return static_cast<std::uint64_t>(size.QuadPart);
    }
    std::optional<std::uint64_t> lastWriteTime() override {
        FILETIME written{};
        if (!::GetFileTime(handle_.get(), nullptr, nullptr, &written)) return std::nullopt;
        return (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    }
    bool setLastWriteTime(std::uint64_t filetime) override {
        FILETIME written{static_cast<DWORD>(filetime), static_cast<DWORD>(filetime >> 32)};
        return ::SetFileTime(handle_.get(), nullptr, nullptr, &written) != 0;
    }
    std::optional<std::size_t> read(std::span<std::uint8_t> buffer) override {
        DWORD got = 0;
        const DWORD want = buffer.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(buffer.size());
        if (!::ReadFile(handle_.get(), buffer.data(), want, &got, nullptr)) return std::nullopt;
        return got;
    }
    bool write(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            const DWORD want = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
            DWORD wrote = 0;
            if (!::WriteFile(handle_.get(), bytes.data(), want, &wrote, nullptr) || wrote != want) return false;
            bytes = bytes.subspan(wrote);
        }
        return true;
    }
    bool rewind() override {
        LARGE_INTEGER zero{};
        return ::SetFilePointerEx(handle_.get(), zero, nullptr, FILE_BEGIN) != 0;
    }
    bool flush() override { return ::FlushFileBuffers(handle_.get()) != 0; }
    bool renameTo(const fs::path& target) override {
        const std::wstring& name = target.native();
        const std::size_t bytes = name.size() * sizeof(wchar_t);
        std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + bytes);
        auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        info->ReplaceIfExists = FALSE;
        info->RootDirectory = nullptr;
        info->FileNameLength = static_cast<DWORD>(bytes);
        std::memcpy(info->FileName, name.data(), bytes);
        return ::SetFileInformationByHandle(handle_.get(), FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
    }
    bool deleteSelf() override {
        FILE_DISPOSITION_INFO_EX extended{};
        extended.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
        // FileDispositionInfoEx (21), which the headers name only for newer targets.
        const auto extendedClass = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
        if (::SetFileInformationByHandle(handle_.get(), extendedClass, &extended, sizeof(extended))) return true;
        FILE_DISPOSITION_INFO plain{};
        plain.DeleteFile = TRUE;
        return ::SetFileInformationByHandle(handle_.get(), FileDispositionInfo, &plain, sizeof(plain)) != 0;
    }
    std::optional<SecurityFacts> security() override {
        const std::optional<fs::path> path = finalPath();
        if (!path) return std::nullopt;
        return platformDataDirectoryAccess().readSecurity(*path);
    }

private:
    WinHandle handle_;
};

struct OpenShape {
    DWORD access;
    DWORD share;
    DWORD disposition;
    DWORD flags;
};

OpenShape shapeOf(OpenPurpose purpose) {
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    constexpr DWORD kOnItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    constexpr DWORD kDirectory = SYNCHRONIZE | FILE_READ_ATTRIBUTES;
    switch (purpose) {
        case OpenPurpose::DirectoryList:
            return {kDirectory | FILE_LIST_DIRECTORY, kShareAll, OPEN_EXISTING, kOnItself};
        case OpenPurpose::DirectoryReadControl:
            return {kDirectory | READ_CONTROL, kShareAll, OPEN_EXISTING, kOnItself};
        case OpenPurpose::DirectoryListAndReadControl:
            return {kDirectory | READ_CONTROL | FILE_LIST_DIRECTORY, kShareAll, OPEN_EXISTING, kOnItself};
        case OpenPurpose::DirectoryDelete:
            return {kDirectory | DELETE, kShareAll, OPEN_EXISTING, kOnItself};
        case OpenPurpose::DirectoryPlain:
            return {kDirectory, kShareAll, OPEN_EXISTING, kOnItself};
        case OpenPurpose::SourceRead:
            return {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT};
        case OpenPurpose::CreateNewExclusive:
            return {GENERIC_READ | GENERIC_WRITE | DELETE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL};
        case OpenPurpose::CreateNewWrite:
            return {GENERIC_WRITE | DELETE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL};
        case OpenPurpose::ProbeTarget:
            return {GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, kOnItself};
        case OpenPurpose::ForDelete:
            return {DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, kOnItself};
        case OpenPurpose::Attributes:
            return {FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, kOnItself};
        case OpenPurpose::ReadShared:
            return {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, kOnItself};
    }
    return {0, 0, OPEN_EXISTING, 0};
}

Opened openPath(const fs::path& path, OpenPurpose purpose) {
    const OpenShape shape = shapeOf(purpose);
    Opened result;
    const HANDLE handle =
        ::CreateFileW(path.c_str(), shape.access, shape.share, nullptr, shape.disposition, shape.flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        result.error = openErrorOf(::GetLastError());
        return result;
    }
    result.handle = std::make_unique<WindowsHandle>(handle);
    result.error = OpenError::None;
    return result;
}

PathAttributes attributesOf(const fs::path& path) {
    PathAttributes attributes;
    const DWORD bits = ::GetFileAttributesW(path.c_str());
    if (bits == INVALID_FILE_ATTRIBUTES) {
        attributes.error = openErrorOf(::GetLastError());
        if (attributes.error == OpenError::SharingViolation) attributes.error = OpenError::Other;
        return attributes;
    }
    attributes.directory = (bits & FILE_ATTRIBUTE_DIRECTORY) != 0;
    attributes.reparsePoint = (bits & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return attributes;
}

std::optional<fs::path> longPath(const fs::path& path) {
    std::vector<wchar_t> buffer(path.native().size() + 64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD length = ::GetLongPathNameW(path.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::nullopt;
        if (length < buffer.size()) return fs::path(L"\\\\?\\" + std::wstring(buffer.data(), length));
        buffer.resize(static_cast<std::size_t>(length) + 1);
    }
    return std::nullopt;
}

std::optional<bool> folderIsEmpty(const fs::path& folder) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileExW((folder.native() + L"\\*").c_str(), FindExInfoBasic, &found,
                                             FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return std::nullopt;
    bool empty = true;
    do {
        if (std::wcscmp(found.cFileName, L".") != 0 && std::wcscmp(found.cFileName, L"..") != 0) {
            empty = false;
            break;
        }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return empty;
}

bool isCanonicalDrivePath(const fs::path& path) {
    const std::wstring& text = path.native();
    if (text.size() < 3 || text.size() > 32000 || text[1] != L':' || text[2] != L'\\') return false;
    const wchar_t drive = text[0];
    if (!((drive >= L'a' && drive <= L'z') || (drive >= L'A' && drive <= L'Z'))) return false;
    if (text.size() > 3 && text.back() == L'\\') return false;
    if (text.find(L'/') != std::wstring::npos || text.find(L':', 2) != std::wstring::npos ||
        text.find(L'\0') != std::wstring::npos)
        return false;
    std::vector<wchar_t> full(text.size() + 8);
    const DWORD length = ::GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    return length == text.size() && std::wstring(full.data(), length) == text;
}

fs::path knownFolder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    fs::path out;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &raw)) && raw != nullptr) out = fs::path(raw);
    ::CoTaskMemFree(raw);
    return out;
}

}  // namespace

std::u16string ordinalUpperCase(std::u16string_view text) {
    std::u16string out(text);
    if (out.empty()) return out;
    // One unit at a time and locale-invariant, as CompareStringOrdinal folds when it ignores case.
    const int mapped = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, reinterpret_cast<const wchar_t*>(text.data()),
                                       static_cast<int>(text.size()), reinterpret_cast<wchar_t*>(out.data()),
                                       static_cast<int>(out.size()), nullptr, nullptr, 0);
    if (mapped != static_cast<int>(out.size())) {
        out = std::u16string(text);
        for (char16_t& c : out) {
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return out;
}

PayloadFileAccess platformPayloadFileAccess() {
    PayloadFileAccess access;
    access.open = openPath;
    access.attributes = attributesOf;
    access.createDirectory = [](const fs::path& path) { return ::CreateDirectoryW(path.c_str(), nullptr) != 0; };
    access.longPath = longPath;
    access.folderIsEmpty = folderIsEmpty;
    access.isCanonicalDrivePath = isCanonicalDrivePath;
    access.moveReplacing = [](const fs::path& from, const fs::path& to) {
        return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    };
    access.deleteFileByName = [](const fs::path& path) { return ::DeleteFileW(path.c_str()) != 0; };
    return access;
}

SetupPaths loadSetupPaths() {
    SetupPaths paths;
    std::vector<wchar_t> module(32768);
    const DWORD length = ::GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
    if (length > 0 && length < module.size()) {
        const fs::path program(std::wstring(module.data(), length));
        paths.payloadSource = fs::path(program.parent_path().native() + L"\\bin");
    }
    paths.programFiles = knownFolder(FOLDERID_ProgramFiles);
    paths.publicDesktop = knownFolder(FOLDERID_PublicDesktop);
    paths.commonStartup = knownFolder(FOLDERID_CommonStartup);
    return paths;
}

}  // namespace host::setup
