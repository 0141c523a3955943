#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "foundation/platform/linux/child_start.h"
#include "foundation/text/text.h"
#include "ui/elevated_start.h"

extern char** environ;

namespace host {

bool startProgramElevated(const std::u16string& path, const std::u16string& parameters) {
    const std::string program = toUtf8(path);
    const std::string argument = toUtf8(parameters);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return false;
    // As every child of the host: none of its descriptors, blocked or ignored signals.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | resetSpawnSignals(attributes));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t child = 0;
    const int failed = posix_spawn(&child, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return failed == 0;
}

}  // namespace host
