// A real task limit for a test: runs a body in a forked child under a user of its own (no other
// task runs under it) whose limit of tasks (processes and threads) is given, so that the system
// itself refuses the next thread start. A task limit does not hold root, and only root can take
// another user: without root the test skips.
#pragma once

#include <functional>
#include <optional>

namespace host::testing {

// What the body gets: a call that lifts the limit to the most the system allows.
using LiftTaskLimit = std::function<bool()>;

// The child's exit code (the body's answer, or 125 when it could not take the user or the limit,
// 128 + the signal when a signal ended it); nothing when this process is not root. `tasks`
// counts the child's own task. The child ends with _exit: nothing of the parent's runs at its end.
std::optional<int> runUnderTaskLimit(unsigned tasks, const std::function<int(const LiftTaskLimit& lift)>& body);

}  // namespace host::testing
