// Linux stand-ins for what Windows gives a suspended worker: the process handle is a pidfd, the
// suspended primary thread is a start gate (a socket pair the new worker blocks on before doing
// anything), and DuplicateHandle into the worker sends a descriptor through that gate with
// SCM_RIGHTS, the worker answering with the descriptor number it received.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace host {

inline constexpr char kWorkerGateVariable[] = "ZORVANE_WORKER_GATE";
inline constexpr char kWorkerParentVariable[] = "ZORVANE_WORKER_PARENT";

int openPidfd(pid_t pid);  // -1 on failure; close-on-exec

// Service side: what the launch knows of each worker it started, by pidfd.
struct LinuxWorkerChild {
    pid_t pid = 0;
    int gateFd = -1;
    std::int64_t spawnMs = 0;
    std::int64_t exitMs = 0;  // 0 until the end was seen
};
void registerLinuxWorkerChild(int pidfd, const LinuxWorkerChild& child);
std::optional<LinuxWorkerChild> linuxWorkerChild(int pidfd);
void noteLinuxWorkerExit(int pidfd, std::int64_t steadyMs);
void closeLinuxWorkerGate(int pidfd);
void forgetLinuxWorkerChild(int pidfd);

// Sends fd to the worker held at its gate; the descriptor number in the worker, or nothing.
std::optional<std::uint64_t> sendThroughWorkerGate(int gateFd, int fd);
// Lets the worker run; false when it is gone.
bool openWorkerGate(int gateFd);

// Worker side, first thing in the worker: when started behind a gate, serves it until the
// service opens it (then arms a parent-death signal) and exits when the service gives up.
void serveWorkerStartGate();

// $ROOT/run/<name without "\\.\pipe\">; throws std::invalid_argument for other names.
std::filesystem::path linuxPipePath(const std::u16string& pipeName);

std::int64_t linuxSteadyMs();

}  // namespace host
