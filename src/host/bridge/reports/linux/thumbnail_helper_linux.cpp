// The thumbnail helper on the simulated machine: ZorvaneHost "--thumbnail-capture" as a child
// process sharing the machine's root (the simulated console session is the only session that
// shows a desktop), standard input on /dev/null, standard output on a pipe, killed at the
// time-out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "foundation/platform/linux/child_start.h"
#include "foundation/platform/process_facts.h"
#include "foundation/text/text.h"
#include "host/bridge/reports/thumbnail_service.h"

extern char** environ;

namespace host {

std::optional<std::string> runThumbnailHelper(const std::u16string& executable, std::uint32_t sessionId,
                                              std::uint32_t timeoutMs) {
  (void)sessionId;
  const std::string program = toUtf8(executable);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // As every child of the service: none of its descriptors, blocked or ignored signals.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, resetSpawnSignals(attributes));
  char mode[] = "--thumbnail-capture";
  std::string programCopy = program;
  char* argv[] = {programCopy.data(), mode, nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string output;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;  // end of output: the helper closed its side
      break;
    }
    if (output.size() + static_cast<std::size_t>(n) > kThumbnailHelperOutputBytes) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // A helper that closed its output is exiting; one that still runs at the deadline is killed.
  int status = 0;
  bool reaped = false;
  while (ended && !reaped && std::chrono::steady_clock::now() < deadline) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      reaped = true;
    } else {
      ::usleep(2000);
    }
  }
  if (!reaped) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  if (!ended) return std::nullopt;
  return output;
}

std::optional<std::string> runThumbnailHelper(std::uint32_t sessionId, std::uint32_t timeoutMs) {
  return runThumbnailHelper(hostExecutablePath(), sessionId, timeoutMs);
}

}  // namespace host
