// Test helpers for worker pipe code: a connected pair of real pipe ends of the build's platform.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/platform/program_runner_testing.h"  // runningUnderWine
#include "pipe/pipe_frame.h"

namespace host::testing {

// Two connected ends (server first). Both are overlapped; throws when the platform refuses.
std::pair<PipeHandle, PipeHandle> makePipePair();

// The text frames read from the pipe until one equals the sentinel (a test failure when it does
// not come within 10 s).
std::vector<std::string> readTextsUntil(const PipeHandle& pipe, const std::string& sentinel);

// A waitable object for wake sources, and its signal.
struct TestWakeEvent {
    TestWakeEvent();
    ~TestWakeEvent();
    TestWakeEvent(const TestWakeEvent&) = delete;
    TestWakeEvent& operator=(const TestWakeEvent&) = delete;
    void signal();
    WaitableHandle handle() const { return handle_; }

private:
    WaitableHandle handle_ = 0;
};

}  // namespace host::testing
