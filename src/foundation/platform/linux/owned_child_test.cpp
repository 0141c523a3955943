#include "foundation/platform/linux/owned_child_testing.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "foundation/loopback/linux/loopback_flood_testing.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/time/wait_testing.h"

namespace host {
namespace {

using namespace std::chrono_literals;

// Every way a test starts a process, each from an owner killed with SIGKILL: the process, which
// would sleep for five minutes, ends with its owner.
TEST(OwnedChild, EveryStartEndsWithItsOwnerKilled) {
    struct Case {
        const char* name;
        testing::OwnerStart start;
    };
    const Case cases[] = {
        {"startOwnedProgram",
         [](const std::vector<std::string>& sleeper, const std::string&) { testing::startOwnedProgram({.argv = sleeper}); }},
        {"runProgram", [](const std::vector<std::string>& sleeper, const std::string&) {
             runProgram(sleeper[0], {sleeper.begin() + 1, sleeper.end()}, {}, 600s);
         }},
        // The tools that start processes of their own (the session scripts' brokers and service).
        {"tools/owned_children.py", [](const std::vector<std::string>& sleeper, const std::string&) {
             std::vector<std::string> arguments = {
                 "-c", "import subprocess, sys\nsys.path.insert(0, sys.argv[1])\nimport owned_children\n"
                       "subprocess.Popen(sys.argv[2:], preexec_fn=owned_children.end_with_this_process()).wait()",
                 std::string(ZORVANE_SOURCE_DIR) + "/tools"};
             arguments.insert(arguments.end(), sleeper.begin(), sleeper.end());
             runProgram("/usr/bin/python3", arguments, {}, 600s);
         }},
        // The connect flood of the listeners' tests, which runs as another user when this one is
        // root (a change of user clears the death signal).
        {"ConnectFlood", [](const std::vector<std::string>&, const std::string& pidFile) {
             const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_in address{};
             address.sin_family = AF_INET;
             address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             socklen_t size = sizeof address;
             if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener, 8) != 0 ||
                 ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
                 return;
             const testing::ConnectFlood flood(ntohs(address.sin_port), 10, 600000);
             // Its process is this one's only child.
             std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
             pid_t child = 0;
             if (children >> child) {
                 std::ofstream(pidFile + ".part") << child;
                 ::rename((pidFile + ".part").c_str(), pidFile.c_str());
             }
             for (;;) ::pause();
         }},
        {"forkOwnedChild",
         [](const std::vector<std::string>& sleeper, const std::string&) {
             if (testing::forkOwnedChild() == 0) {
                 std::vector<char*> argv;
                 for (const std::string& a : sleeper) argv.push_back(const_cast<char*>(a.c_str()));
                 argv.push_back(nullptr);
                 ::execv(argv[0], argv.data());
                 ::_exit(127);
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::expectEndsWithKilledOwner(c.start);
    }
}

TEST(OwnedChild, AProgramThatCannotRunIsAnErrorAndTheDescriptorsAreTheThreeGiven) {
    errno = 0;
    EXPECT_EQ(testing::startOwnedProgram({.argv = {"/nonexistent/program"}}), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(testing::startOwnedProgram({.argv = {}}), -1);
    EXPECT_EQ(errno, EINVAL);

    // A descriptor of this process without close-on-exec stays here; the child holds the three
    // it is given and nothing else.
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t child = testing::startOwnedProgram(
        {.argv = {"sh", "-c", "ls /proc/self/fd; echo err >&2"}, .input = nothing, .output = out[1], .error = out[1]});
    ::close(out[1]);
    ::close(nothing);
    ASSERT_GT(child, 0);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // ls's own directory descriptor is the one more.
    EXPECT_EQ(text, "0\n1\n2\n3\nerr\n");
    ::close(leaked[0]);
    ::close(leaked[1]);
}

}  // namespace
}  // namespace host
