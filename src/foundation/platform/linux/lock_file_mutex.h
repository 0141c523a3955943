// Named mutexes of the Linux build: a lock file held with flock. flock belongs to the open
// file, so two threads of one process exclude each other as two processes do, and the kernel
// drops the lock of a process that ends (as an abandoned mutex is taken over on Windows). A
// file's owner and mode bits stand in for the object's owner and access list: a file that
// belongs to a stranger, or that group or others may open, is refused, since whoever opened it
// could hold the lock for good. A file of our own left open to others is refused once and
// replaced by a new file for the owner alone, which those who opened the old one cannot open.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "foundation/platform/named_mutex.h"

namespace host {

// `pathOf` gives the lock file of a name; its folder is created when missing (mode 0755).
NamedMutexAccess linuxNamedMutexAccess(std::function<std::filesystem::path(std::u16string_view name)> pathOf);

// $ROOT/run/<the name behind its namespace's backslash>.lock.
std::filesystem::path linuxNamedMutexFile(std::u16string_view name);

// A file's owner and mode bits read as an access list: the owner's entry, then group and others.
// The owner is trusted when it is root or this account and the file is of the kind wanted.
NamedObjectSecurity modeBitsSecurity(const struct stat& st, bool folder);

}  // namespace host
