#include "display/virtual/worker/worker_display_v2_access.h"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

TEST(WorkerDisplayV2Access, SupportedSizes) {
    struct Case {
        std::uint32_t width, height;
        bool supported;
    };
    for (const Case c : {Case{7680, 4320, true}, Case{320, 200, true}, Case{7682, 4320, false}, Case{320, 199, false},
                         Case{7680, 4322, false}, Case{319, 200, false}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(displayV2SizeSupported(c.width, c.height), c.supported);
    }
}

// The stream table may change displays only while the worker says so; the count table follows
// its caller; both skip every foreign adapter and only the stream table identifies a console.
TEST(WorkerDisplayV2Access, TablesDifferWhereTheStreamSessionNeedsMore) {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    WorkerDisplayV2Binding binding;
    binding.stopFlag = &stop;
    binding.writeMutex = &mutex;
    binding.mayChangeDisplays = [] { return false; };
    const DisplayV2Access stream = workerDisplayV2Access(binding, std::nullopt);
    EXPECT_FALSE(stream.shouldContinue()) << "a worker without administrator rights";
    EXPECT_TRUE(stream.resizeOutputs && stream.resizeOutput && !stream.setCount);
    EXPECT_FALSE(stream.findConsole) << "no console proof";
    EXPECT_TRUE(stream.waitStep);
    EXPECT_TRUE(stream.skipForeignAdapter && stream.skipForeignAdapter({0x1000, 0}));

    const DisplayV2Access count = workerDisplayV2CountAccess(binding, [] { return true; }, 5000);
    EXPECT_TRUE(count.shouldContinue());
    EXPECT_TRUE(count.setCount && count.resizeOutput && !count.resizeOutputs);
    EXPECT_FALSE(count.findConsole || count.waitStep);
}

}  // namespace
}  // namespace host
