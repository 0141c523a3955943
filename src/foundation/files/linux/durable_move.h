// A rename that reaches the disk as the Windows write-through move does: on Linux a rename is
// durable only once its folder is flushed, so every writer that promises the old file or the new
// one after a crash renames through here. The calls are a table so a test can see their order.
#pragma once

#include <filesystem>
#include <functional>

namespace host {

struct LinuxMoveCalls {
    // renameat2 with AT_FDCWD on both sides; 0 or -1 with errno.
    std::function<int(const char* from, const char* to, unsigned int flags)> rename;
    // open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC); a descriptor or -1.
    std::function<int(const char* folder)> openFolder;
    std::function<int(int descriptor)> fsync;
    std::function<void(int descriptor)> close;
};

LinuxMoveCalls linuxMoveCalls();

// Renames `from` to `to` (flags: 0 replaces, RENAME_NOREPLACE never does), then flushes the
// folder of `to`. 0, or the errno of the step that failed.
int linuxDurableRename(const std::filesystem::path& from, const std::filesystem::path& to, unsigned int flags,
                       const LinuxMoveCalls& calls);
int linuxDurableRename(const std::filesystem::path& from, const std::filesystem::path& to, unsigned int flags);

}  // namespace host
