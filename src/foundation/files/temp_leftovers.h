// What an atomic replacement stopped before its move (a crash, a kill) leaves: its temporary
// sibling, the file's name followed by uniqueTempFileName's suffix. Nothing reads those, and a
// protected one may still hold a secret its file no longer does, so the file's owner removes them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace host {

// Removes, beside each file, the plain files named exactly that file's name and a
// uniqueTempFileName suffix; nothing else (no other name, no folder, no link). Called where no
// other writer of those files can be in the middle of a replacement, or where one so stopped
// only fails its replacement and keeps the old file. Never throws; the number removed.
std::size_t removeTempFileLeftovers(const std::vector<std::filesystem::path>& files);

}  // namespace host
