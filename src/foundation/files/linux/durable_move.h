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

// What a durable rename did. renameError: 0 once the file is under its new name, else the
// rename's errno and nothing moved. flushError: after a rename that took place, 0 once its folder
// is flushed, else the errno of opening or flushing the folder; the move stands all the same
// (the file is under its new name), only whether it would outlive a crash is not known.
struct LinuxMoveOutcome {
    int renameError = 0;
    int flushError = 0;
    bool moved() const { return renameError == 0; }
};

// Renames `from` to `to` (flags: 0 replaces, RENAME_NOREPLACE never does), then flushes the
// folder of `to`.
LinuxMoveOutcome linuxDurableRename(const std::filesystem::path& from, const std::filesystem::path& to,
                                    unsigned int flags, const LinuxMoveCalls& calls);
LinuxMoveOutcome linuxDurableRename(const std::filesystem::path& from, const std::filesystem::path& to,
                                    unsigned int flags);

}  // namespace host
