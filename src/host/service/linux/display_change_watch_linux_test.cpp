/*
 * Runs a DisplayChangeWatch on the test root's machine directory, waits for its polling thread to
 * report writes, then checks that ending it stops the reports.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "foundation/platform/linux_root_testing.h"
#include "host/service/display_change_watch.h"
#include "host/service/tasks_testing.h"

namespace host {
namespace {

TEST_F(LinuxRootTest, DisplayFilesAndDevicesAreCountedOtherMachineFilesAreNot) {
  root.writeFile("machine/services.json", "{}");
  // The constructor skips a devices directory that does not exist yet; the watch count below would
  // then be 1.
  root.writeFile("machine/devices/.keep", "");
  // Atomic because the callback runs on the watch's own thread.
  std::atomic<int> changes{0};
  DisplayChangeWatch watch(serviceDisplayWatchKeys(), true, [&] { ++changes; });
  EXPECT_EQ(watch.activeWatches(), 2u);
  root.writeFile("machine/services.json", R"({"services":{}})");
  root.writeFile("machine/displays.json", R"({"displays":[]})");
  ASSERT_TRUE(testing::eventually([&] { return changes.load() >= 1; }));
  const int afterDisplays = changes.load();
  root.writeFile("machine/devices/monitor-1", "");
  ASSERT_TRUE(testing::eventually([&] { return changes.load() > afterDisplays; }));
  watch.end();
  // A repeated end finds no joinable thread and a descriptor of -1, so it does nothing more.
  watch.end();
  const int ended = changes.load();
  root.writeFile("machine/displays.json", "{}");
  // Compared without waiting: end() has joined the only thread that raises the count.
  EXPECT_EQ(changes.load(), ended);
  EXPECT_EQ(watch.activeWatches(), 0u);
}

}  // namespace
}  // namespace host
