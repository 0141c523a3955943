// What observeProcessState tells of this process and of identities that name no process.
#include <windows.h>

#include <gtest/gtest.h>

#include "display/profile/process_identity.h"

namespace host {
namespace {

TEST(ProcessStateWin32Test, ThisProcessAndOthers) {
    const NativeStreamProcessIdentity self = currentProcessIdentity();
    ASSERT_EQ(self.processId, GetCurrentProcessId());
    ASSERT_NE(self.creationTime, 0u);
    const NativeStreamProcessObservation running = observeProcessState(self);
    EXPECT_EQ(running.state, NativeStreamProcessState::running);
    ASSERT_TRUE(running.handle.has_value());
    closeProcessHandle(*running.handle);

    NativeStreamProcessIdentity reused = self;
    reused.creationTime += 1;
    EXPECT_EQ(processStateOf(reused), NativeStreamProcessState::gone);
    struct Case {
        const char* name;
        NativeStreamProcessIdentity identity;
    };
    const Case unusable[] = {
        {"no id", {0, self.creationTime}},
        {"id 0xFFFFFFFF", {0xFFFFFFFFu, self.creationTime}},
        {"no creation time", {self.processId, 0}},
    };
    for (const Case& c : unusable) {
        SCOPED_TRACE(c.name);
        const NativeStreamProcessObservation o = observeProcessState(c.identity);
        EXPECT_EQ(o.state, NativeStreamProcessState::unknown);
        EXPECT_FALSE(o.handle.has_value());
    }
}

}  // namespace
}  // namespace host
