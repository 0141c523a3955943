#include "foundation/platform/linux/group_spawn.h"
#include "foundation/platform/linux/child_start.h"

#include <fcntl.h>
#include <spawn.h>

#include <cerrno>

extern char** environ;

namespace host {
namespace {

void redirect(posix_spawn_file_actions_t& actions, int target, int source, int nullFlags) {
    if (source == GroupSpawn::kNullDevice)
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", nullFlags, 0);
    else if (source >= 0)
        posix_spawn_file_actions_adddup2(&actions, source, target);
}

}  // namespace

GroupSpawnResult spawnInOwnGroup(const GroupSpawn& spawn) {
    GroupSpawnResult result;
    if (spawn.arguments.empty()) {
        result.error = EINVAL;
        return result;
    }
    std::vector<std::string> words = spawn.arguments;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = spawn.environment.value_or(std::vector<std::string>{});
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    redirect(actions, 0, spawn.input, O_RDONLY);
    redirect(actions, 1, spawn.output, O_WRONLY);
    redirect(actions, 2, spawn.error, O_WRONLY);
    if (spawn.closeOthers) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!spawn.workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, spawn.workingFolder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | resetSpawnSignals(attributes));
    posix_spawnattr_setpgroup(&attributes, 0);
    result.error = ::posix_spawn(&result.pid, argv[0], &actions, &attributes, argv.data(),
                                 spawn.environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result.error != 0) result.pid = -1;
    return result;
}

}  // namespace host
