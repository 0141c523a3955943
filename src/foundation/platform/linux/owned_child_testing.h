// Processes a test starts end with the test's process, also when that is killed (kill -9): a
// tool left behind would hold the test program's output open and outlive its folder.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace host::testing {

// fork() for a test: the child gets SIGKILL when the thread that forked it ends, so fork on the
// thread that owns the child (a test body, or a helper that waits for it). A child whose parent
// died before the signal was set ends at once. Answers as fork() does.
pid_t forkOwnedChild();

// In a child of `parent`: the death signal, then the check that the parent was not gone before
// it was set (else the child ends). A change of user clears the signal: call it again after one.
void endWithParent(pid_t parent) noexcept;

// A program a test starts, as forkOwnedChild's child.
struct OwnedStart {
    std::vector<std::string> argv;  // argv[0]: a path, or a name looked up in PATH
    int input = -1;                 // the program's standard input, output and error; -1: this
    int output = -1;                // process's
    int error = -1;
    const std::vector<std::string>* environment = nullptr;  // "NAME=value"; null: this process's
};

// Starts the program with its signals at their defaults and no descriptor but the three; the
// process id, or -1 with errno set when the program could not be run (its exec's error).
pid_t startOwnedProgram(const OwnedStart& start);

// The check of a way to start a process: `start` runs in a child of this test (the owner) and
// begins a process that writes its id to `pidFile` (the `sleeper` given, a command that does so
// and then sleeps for ten minutes, or `start` itself writes the id of what it began). Once the id
// is there the owner is killed with SIGKILL; the process must end with it, within 30 s, else a
// failure is added (and the process is killed here).
using OwnerStart = std::function<void(const std::vector<std::string>& sleeper, const std::string& pidFile)>;
void expectEndsWithKilledOwner(const OwnerStart& start);

}  // namespace host::testing
