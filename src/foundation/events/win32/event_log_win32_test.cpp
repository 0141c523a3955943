// The log's named mutex when another account made the name first: refused at once, not waited
// for (the writer then goes on without it).
#include <gtest/gtest.h>

#include "foundation/events/event_log.h"
#include "foundation/platform/win32/named_mutex_testing.h"
#include "foundation/text/text.h"

namespace host {
namespace {

TEST(OperationalLogWin32, AMutexAnotherAccountMadeIsRefused) {
    if (!kernelObjectsReportSecurity()) GTEST_SKIP() << "this system reports no security of kernel objects";
    const std::u16string name = toWide(kOperationalLogMutexName);
    WinHandle planted = plantMutex(name, u"O:" + thisAccountSid() + u"D:(A;;GA;;;WD)");
    if (!planted) GTEST_SKIP() << "the name is in use";
    ASSERT_EQ(::WaitForSingleObject(planted.get(), 0), WAIT_OBJECT_0);  // and held
    const NamedMutexTake take = platformOperationalLogAccess().lockNamedMutex(kOperationalLogMutexWait);
    EXPECT_EQ(take.outcome, NamedMutexOutcome::refused);
    EXPECT_EQ(take.hold, nullptr);
    ::ReleaseMutex(planted.get());
}

}  // namespace
}  // namespace host
