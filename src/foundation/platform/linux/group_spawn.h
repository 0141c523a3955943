// Starting a program in a process group of its own: the simulated machine's stand-in for a job
// object, so that killing the group ends the program and everything it started.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace host {

struct GroupSpawn {
    static constexpr int kInherit = -1;  // the descriptor stays this process's
    static constexpr int kNullDevice = -2;  // /dev/null, opened for reading (input) or writing

    std::vector<std::string> arguments;  // arguments[0] is the program's path
    std::optional<std::vector<std::string>> environment;  // none: this process's
    std::string workingFolder;  // empty: this process's
    int input = kInherit;
    int output = kInherit;
    int error = kInherit;
    // Descriptors above 2 are closed in the child even when they lack close-on-exec.
    bool closeOthers = false;
};

struct GroupSpawnResult {
    pid_t pid = -1;
    int error = 0;  // posix_spawn's error number; 0 when started
};

GroupSpawnResult spawnInOwnGroup(const GroupSpawn& spawn);

}  // namespace host
