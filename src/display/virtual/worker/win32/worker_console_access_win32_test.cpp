#include <gtest/gtest.h>

#include "display/virtual/worker/worker_console_check.h"

namespace host {
namespace {

// Wine has no interactive console session that is also an unlocked user session, so the worker
// may never change displays there, even with the input desktop granted.
TEST(WorkerConsoleAccess, WithoutAnInteractiveConsoleSessionBothChecksAnswerFalse) {
    const WorkerConsoleAccess access = platformWorkerConsoleAccess([] { return true; });
    EXPECT_FALSE(workerConsoleCheck(access, false));
    EXPECT_FALSE(workerConsoleCheck(access, true));
}

}  // namespace
}  // namespace host
