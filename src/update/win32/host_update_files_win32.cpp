// The staged installer and the state file with Win32 file handles: created new and shared for
// reading only, reopened read-only with read sharing so that no writer gets in, and the state
// written through a ".new" file and one write-through move. No reparse point is followed.
#include <windows.h>

#include "foundation/platform/win32/handles.h"
#include "update/host_update.h"

namespace host {
namespace {

namespace fs = std::filesystem;

class WindowsInstallerFile final : public InstallerFile {
public:
    explicit WindowsInstallerFile(HANDLE handle) : handle_(handle) {}
    bool write(std::span<const std::uint8_t> bytes) override {
        DWORD written = 0;
        return ::WriteFile(handle_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
               written == bytes.size();
    }
    bool flush() override { return ::FlushFileBuffers(handle_.get()) != 0; }

private:
    FileHandle handle_;
};

class WindowsInstallerLock final : public InstallerLock {
public:
    explicit WindowsInstallerLock(HANDLE handle) : handle_(handle) {}
    std::optional<std::uint64_t> size() override {
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(handle_.get(), &size)) return std::nullopt;
        return static_cast<std::uint64_t>(size.QuadPart);
    }

private:
    FileHandle handle_;
};

}  // namespace

HostUpdateFiles windowsHostUpdateFiles() {
    HostUpdateFiles files;
    files.createNew = [](const fs::path& path) -> std::unique_ptr<InstallerFile> {
        HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return nullptr;
        return std::make_unique<WindowsInstallerFile>(handle);
    };
    files.openReadOnly = [](const fs::path& path) -> std::unique_ptr<InstallerLock> {
        HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return nullptr;
        return std::make_unique<WindowsInstallerLock>(handle);
    };
    files.saveState = [](const fs::path& path, std::string_view text) {
        try {
            fs::path next = path;
            next += L".new";
            HANDLE raw = ::CreateFileW(next.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (raw == INVALID_HANDLE_VALUE) return false;
            FileHandle handle(raw);
            DWORD written = 0;
            const bool ok = ::WriteFile(handle.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                            written == text.size() && ::FlushFileBuffers(handle.get());
            handle.reset();
            if (!ok) {
                ::DeleteFileW(next.c_str());
                return false;
            }
            return ::MoveFileExW(next.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        } catch (...) {
            return false;
        }
    };
    files.deleteFile = [](const fs::path& path) { ::DeleteFileW(path.c_str()); };
    return files;
}

HostUpdateFiles platformHostUpdateFiles() { return windowsHostUpdateFiles(); }

}  // namespace host
