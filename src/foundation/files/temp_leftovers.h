// What an atomic replacement stopped before its move (a crash, a kill) leaves: its temporary
// sibling, the file's name followed by uniqueTempFileName's suffix. Nothing reads those, and a
// protected one may still hold a secret its file no longer does, so the file's owner removes them.
// A temporary is also what a live writer holds between its write and its move: one that is not
// its owner's to remove (no lock keeps the other writers out) is judged by its age.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <vector>

namespace host {

// A writer stays between its temporary's write and its move for milliseconds; one whose last
// write is this far from now (by this machine's clock, either way: a clock set back makes an old
// one look new) was stopped for good.
inline constexpr std::chrono::seconds kTempLeftoverAge{600};

// Whether a temporary last written at `written` is a leftover at `now` (kTempLeftoverAge).
bool isTempLeftover(std::filesystem::file_time_type written, std::filesystem::file_time_type now);

// Removes, beside each file, the plain files named exactly that file's name and a
// uniqueTempFileName suffix (no other name, no folder, no link) that are leftovers by their age,
// so that a writer of those files in the middle of its replacement keeps its temporary. Never
// throws; the number removed.
std::size_t removeTempFileLeftovers(const std::vector<std::filesystem::path>& files);

// The same whatever their age. Only where no other writer of those files can be in the middle of
// a replacement (its owner's lock is held), or where one so stopped only fails its replacement and
// keeps the old file (a clear that must leave no copy of what it clears).
std::size_t removeAllTempFileLeftovers(const std::vector<std::filesystem::path>& files);

}  // namespace host
