// The journal file calls on Windows: a read handle that shares read and delete but not write,
// reparse points opened as themselves, FlushFileBuffers and a write-through MoveFileExW.
#include <windows.h>

#include "display/journals/journal_file_access.h"
#include "foundation/text/text.h"

namespace host {
namespace {

const wchar_t* wide(const std::u16string& path) { return reinterpret_cast<const wchar_t*>(path.c_str()); }
HANDLE handleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t valueOf(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(handle);
}

}  // namespace

JournalFileSystem windowsJournalFileSystem() {
    JournalFileSystem files;
    files.attributes = [](const std::u16string& path, std::uint32_t& attributes) -> std::uint32_t {
        const DWORD value = GetFileAttributesW(wide(path));
        if (value == INVALID_FILE_ATTRIBUTES) {
            const DWORD error = GetLastError();
            return error == 0 ? ERROR_GEN_FAILURE : error;
        }
        attributes = value;
        return 0;
    };
    files.openRead = [](const std::u16string& path) {
        return valueOf(CreateFileW(wide(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    };
    files.information = [](std::intptr_t handle) -> std::optional<JournalFileInfo> {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(handleOf(handle), &info)) return std::nullopt;
        JournalFileInfo result;
        result.attributes = info.dwFileAttributes;
        result.size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
        return result;
    };
    files.readExact = [](std::intptr_t handle, std::uint64_t size) -> std::optional<std::string> {
        std::string bytes(static_cast<std::size_t>(size), '\0');
        DWORD read = 0;
        if (size != 0 && (!ReadFile(handleOf(handle), bytes.data(), static_cast<DWORD>(size), &read, nullptr) ||
                          read != size)) {
            return std::nullopt;
        }
        return bytes;
    };
    files.createNew = [](const std::u16string& path) {
        return valueOf(CreateFileW(wide(path), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
    };
    files.writeAll = [](std::intptr_t handle, std::string_view bytes) {
        DWORD written = 0;
        if (bytes.empty()) return true;
        return WriteFile(handleOf(handle), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
               written == bytes.size();
    };
    files.flush = [](std::intptr_t handle) { return FlushFileBuffers(handleOf(handle)) != FALSE; };
    files.close = [](std::intptr_t handle) { CloseHandle(handleOf(handle)); };
    files.move = [](const std::u16string& from, const std::u16string& to, bool replaceExisting) {
        DWORD flags = MOVEFILE_WRITE_THROUGH;
        if (replaceExisting) flags |= MOVEFILE_REPLACE_EXISTING;
        return MoveFileExW(wide(from), wide(to), flags) != FALSE;
    };
    files.remove = [](const std::u16string& path) { DeleteFileW(wide(path)); };
    files.tempSuffix = [] { return uniqueTempFileName(); };
    files.listFiles = [](const std::u16string& folder) -> std::optional<std::vector<std::u16string>> {
        WIN32_FIND_DATAW entry{};
        const std::u16string pattern = folder + u"\\*";
        const HANDLE find = FindFirstFileExW(wide(pattern), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
        if (find == INVALID_HANDLE_VALUE) return std::nullopt;
        std::vector<std::u16string> names;
        do {
            if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
            names.emplace_back(reinterpret_cast<const char16_t*>(entry.cFileName));
        } while (FindNextFileW(find, &entry));
        const DWORD error = GetLastError();
        FindClose(find);
        if (error != ERROR_NO_MORE_FILES) return std::nullopt;
        return names;
    };
    return files;
}

JournalFileSystem platformJournalFileSystem() { return windowsJournalFileSystem(); }

}  // namespace host
