#include "foundation/platform/linux/group_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace host {
namespace {

std::string readAll(int fd) {
    std::string text;
    char piece[256];
    for (ssize_t n; (n = ::read(fd, piece, sizeof piece)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(piece, static_cast<std::size_t>(n));
    }
    return text;
}

int waitCode(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child reports its group, folder, one variable, what it reads and whether a descriptor
// this process left inheritable is open there.
TEST(GroupSpawn, ChildLeadsItsOwnGroupWithTheGivenStreamsFolderAndEnvironment) {
    const std::filesystem::path folder = std::filesystem::canonical(std::filesystem::temp_directory_path());
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);  // no close-on-exec
    const std::string script = "read line; echo \"$(cut -d' ' -f5 /proc/$$/stat) $(pwd) $MARK $line\"; "
                               "if [ -e /proc/self/fd/" + std::to_string(leaked[0]) + " ]; then echo open; else echo closed; fi; "
                               "echo err >&2";
    struct Case {
        const char* name;
        bool closeOthers;
        const char* leakedState;
    };
    const Case cases[] = {{"others closed", true, "closed"}, {"others kept", false, "open"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int in[2], out[2];
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        GroupSpawn spawn;
        spawn.arguments = {"/bin/sh", "-c", script};
        spawn.environment = std::vector<std::string>{"MARK=here", "PATH=/usr/bin:/bin"};
        spawn.workingFolder = folder.string();
        spawn.input = in[0];
        spawn.output = out[1];
        spawn.error = GroupSpawn::kNullDevice;
        spawn.closeOthers = c.closeOthers;
        const GroupSpawnResult started = spawnInOwnGroup(spawn);
        ::close(in[0]);
        ::close(out[1]);
        ASSERT_EQ(started.error, 0);
        ASSERT_GT(started.pid, 0);
        EXPECT_EQ(::write(in[1], "hello\n", 6), 6);
        ::close(in[1]);
        const std::string printed = readAll(out[0]);
        ::close(out[0]);
        EXPECT_EQ(waitCode(started.pid), 0);
        EXPECT_EQ(printed, std::to_string(started.pid) + " " + folder.string() + " here hello\n" + c.leakedState + "\n");
    }
    ::close(leaked[0]);
    ::close(leaked[1]);
}

TEST(GroupSpawn, KillingTheGroupEndsTheGrandchildToo) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    GroupSpawn spawn;
    spawn.arguments = {"/bin/sh", "-c", "sleep 30 & echo $!; wait"};
    spawn.input = GroupSpawn::kNullDevice;
    spawn.output = out[1];
    spawn.closeOthers = true;
    const GroupSpawnResult started = spawnInOwnGroup(spawn);
    ::close(out[1]);
    ASSERT_EQ(started.error, 0);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    const pid_t grandchild = static_cast<pid_t>(std::stol(line));
    ASSERT_EQ(::kill(-started.pid, SIGKILL), 0);
    EXPECT_EQ(waitCode(started.pid), 128 + SIGKILL);
    // The grandchild is not ours to reap: gone, or a zombie left to its new parent.
    const auto gone = [&] {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string pid, name, state;
        return !(stat >> pid >> name >> state) || state == "Z" || state == "X";
    };
    bool ended = false;
    for (int i = 0; i < 500 && !(ended = gone()); ++i) ::usleep(10000);
    EXPECT_TRUE(ended);
    ::close(out[0]);
}

TEST(GroupSpawn, AMissingProgramGivesTheErrorAndNoChild) {
    GroupSpawn spawn;
    spawn.arguments = {"/nonexistent/program"};
    const GroupSpawnResult started = spawnInOwnGroup(spawn);
    EXPECT_EQ(started.error, ENOENT);
    EXPECT_EQ(started.pid, -1);
    EXPECT_EQ(spawnInOwnGroup(GroupSpawn{}).error, EINVAL);
}

}  // namespace
}  // namespace host
