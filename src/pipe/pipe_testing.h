// Test helpers for worker pipe code: a connected pair of real pipe ends of the build's platform.
#pragma once

#include <cstdint>
#include <utility>

#include "foundation/platform/program_runner_testing.h"  // runningUnderWine
#include "pipe/pipe_frame.h"

namespace host::testing {

// Two connected ends (server first). Both are overlapped; throws when the platform refuses.
std::pair<PipeHandle, PipeHandle> makePipePair();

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
