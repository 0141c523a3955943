// The encoder settings store on Windows: folders, the lock file and the new content are created
// with their SDDL descriptors, no open follows a reparse point, the lock is held by a handle
// without sharing.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <system_error>

#include "foundation/files/data_dir.h"
#include "foundation/text/text.h"
#include "foundation/platform/win32/handles.h"
#include "media/encode/encoder_settings_store.h"

namespace host {

namespace {

namespace fs = std::filesystem;

// Borrows the handle for a single call; the NativeFile stays its owner.
HANDLE handleOf(const NativeFile& file) { return reinterpret_cast<HANDLE>(file.value()); }
void closeFileHandle(std::intptr_t value) { ::CloseHandle(reinterpret_cast<HANDLE>(value)); }
// CreateFileW reports failure as INVALID_HANDLE_VALUE, other calls as null. Both become an empty
// NativeFile, so callers test one condition and CloseHandle is not called on either.
NativeFile holding(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return {};
    return NativeFile(reinterpret_cast<std::intptr_t>(handle), closeFileHandle);
}

// The units are copied unchanged, since wchar_t is 16 bits wide on Windows.
std::wstring longPath(const fs::path& path) {
    const std::u16string extended = extendedLengthPath(path.u16string());
    return std::wstring(reinterpret_cast<const wchar_t*>(extended.data()), extended.size());
}

// Windows allocates the descriptor with LocalAlloc, hence the LocalMemory owner.
// SECURITY_ATTRIBUTES stores just the pointer, so the result must stay alive until the create call
// has returned.
LocalMemory<void> descriptorOf(std::string_view sddl) {
    const std::u16string wide = toWide(sddl);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<const wchar_t*>(wide.c_str()),
                                                                SDDL_REVISION_1, &descriptor, nullptr)) {
        throw std::runtime_error("encoder_settings_unavailable");
    }
    return LocalMemory<void>(descriptor);
}

// Returns 0 or the Windows error, so a folder that already exists comes back as
// ERROR_ALREADY_EXISTS for the caller to judge. A descriptor that cannot be built is thrown
// instead.
std::uint32_t createDirectory(const fs::path& path) {
    const LocalMemory<void> descriptor = descriptorOf(kEncoderSettingsDirectorySddl);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    if (::CreateDirectoryW(longPath(path).c_str(), &attributes)) return 0;
    return ::GetLastError();
}

// Gives at most limit bytes, without telling whether the file goes on after them. An empty file
// gives an empty string; nullopt means that opening or reading failed.
std::optional<std::string> readFile(const fs::path& path, std::size_t limit) {
    // Shared for delete too: a reader must never stand in the way of the replacement.
    const NativeFile file = holding(::CreateFileW(longPath(path).c_str(), GENERIC_READ,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return std::nullopt;
    std::string bytes;
    char buffer[4096];
    while (bytes.size() < limit) {
        // With a limit of 5000 the first read asks for 4096 bytes and the second for 904, so the
        // result cannot pass the limit.
        const DWORD want = static_cast<DWORD>(std::min(sizeof buffer, limit - bytes.size()));
        DWORD got = 0;
        if (!::ReadFile(handleOf(file), buffer, want, &got, nullptr)) return std::nullopt;
        if (got == 0) break;
        bytes.append(buffer, got);
    }
    return bytes;
}

NativeFile openLock(const fs::path& path) {
    const LocalMemory<void> descriptor = descriptorOf(kEncoderSettingsFileSddl);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    // Share mode 0 is the lock: while this handle is open, another open fails and gives an empty
    // NativeFile. The file itself may remain, since OPEN_ALWAYS accepts an existing one; the
    // descriptor applies only when the file is created.
    return holding(::CreateFileW(longPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, &attributes, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

NativeFile createNew(const fs::path& path) {
    LocalMemory<void> descriptor;
    try {
        descriptor = descriptorOf(kEncoderSettingsFileSddl);
    } catch (...) {
        // A failed descriptor looks like a failed creation here, whereas openLock lets the
        // exception through.
        return {};
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    // CREATE_NEW refuses a name already in use, so existing content is not overwritten. The DELETE
    // right is what lets discard remove the file through this same handle.
    return holding(::CreateFileW(longPath(path).c_str(), GENERIC_WRITE | DELETE, 0, &attributes, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OPEN_REPARSE_POINT,
                                 nullptr));
}

void discard(NativeFile& file, const fs::path&) {
    FILE_DISPOSITION_INFO info{};
    // Deletion is requested through the handle, not the path, so a different file now under that
    // name is not touched. It must come before the reset, because the file disappears when its
    // last handle closes.
    info.DeleteFile = TRUE;
    ::SetFileInformationByHandle(handleOf(file), FileDispositionInfo, &info, sizeof info);
    file.reset();
}

// Returns bare names in whatever order the file system gives. A folder that cannot be searched
// gives the same empty list as one without files.
std::vector<std::string> listFiles(const fs::path& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data{};
    const HANDLE find = ::FindFirstFileW(longPath(folder / "*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        // In a do-while loop, continue jumps to the condition, so FindNextFileW still advances.
        // The directory test also drops the entries "." and "..".
        if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        try {
            names.push_back(toUtf8(std::u16string(reinterpret_cast<const char16_t*>(data.cFileName))));
        } catch (...) {
            // A name that is not valid UTF-16 is none of ours.
        }
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return names;
}

}  // namespace

// Sets these six operations and leaves the other members of access as they were.
void bindEncoderSettingsFiles(EncoderSettingsStoreAccess& access) {
    access.createDirectory = createDirectory;
    access.readFile = readFile;
    access.openLock = openLock;
    access.createNew = createNew;
    access.discard = discard;
    access.listFiles = listFiles;
}

}  // namespace host
