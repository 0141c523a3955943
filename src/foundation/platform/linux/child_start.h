// What a child of this process must not take into the program it runs: the descriptors the
// process holds (a socket kept open by a child outlives this process's end), the signals its
// threads block and the signals it ignores (both survive exec).
#pragma once

#include <spawn.h>

namespace host {

// In a child between fork() and exec: every signal back to its default disposition, none
// blocked, every descriptor above 2 closed except `keep` and `alsoKeep` (-1: none).
// Async-signal-safe.
void resetChildForExec(int keep = -1, int alsoKeep = -1) noexcept;

// The same signal state for posix_spawn: sets the attributes' default signals and empty mask and
// answers the flags (POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) to add to theirs.
short resetSpawnSignals(posix_spawnattr_t& attributes) noexcept;

}  // namespace host
