// The viewport mutex when another account made the name first: "untrusted", which the viewport
// run answers as such, instead of a "busy" that would last for as long as that account likes.
#include <gtest/gtest.h>

#include "display-helper/helper_system.h"
#include "foundation/platform/win32/named_mutex_testing.h"

namespace display_helper {
namespace {

TEST(HelperSystemWin32, AViewportMutexAnotherAccountMadeIsUntrusted) {
    if (!host::kernelObjectsReportSecurity()) GTEST_SKIP() << "this system reports no security of kernel objects";
    host::WinHandle planted = host::plantMutex(host::kViewportMutexName, u"O:" + host::thisAccountSid() + u"D:(A;;GA;;;WD)");
    if (!planted) GTEST_SKIP() << "the name is in use";
    const HelperSystem system = platformHelperSystem();
    EXPECT_EQ(system.takeViewportMutex().outcome, ViewportLock::Outcome::untrusted);
    planted = host::WinHandle();
    const ViewportLock lock = system.takeViewportMutex();
    EXPECT_EQ(lock.outcome, ViewportLock::Outcome::taken);
    EXPECT_NE(lock.hold, nullptr);
}

}  // namespace
}  // namespace display_helper
