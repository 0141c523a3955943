// The service's machine-wide mutex names against the system's own kernel objects: a name kept as
// the service keeps it cannot be made first by anyone else, and the helpers still take it; one
// planted before the service started is kept once its maker has let it go.
#include <windows.h>

#include <gtest/gtest.h>
#include <sddl.h>

#include <string>

#include "foundation/platform/named_mutex.h"
#include "foundation/platform/win32/named_mutex_testing.h"
#include "host/service/service_components.h"

namespace host {
namespace {

TEST(KeptNamesWin32, TheServicesNamesStayItsOwnWhileItRuns) {
    if (!kernelObjectsReportSecurity()) GTEST_SKIP() << "this system reports no security of kernel objects";
    const std::vector<std::u16string> names = hostMachineWideMutexNames();
    ASSERT_EQ(names.size(), 6u);
    // Planted by this account before the service starts: its default descriptor is not the host's.
    WinHandle planted = plantMutex(names[0], u"");
    ASSERT_TRUE(planted);

    // The service runs as SYSTEM, which owns what it makes; this test's account does not count as
    // the host, so its objects take Administrators as their owner, as the elevated helpers' would.
    NamedMutexAccess access = platformNamedMutexAccess();
    access.create = [](const std::u16string& name) {
        NamedMutexAccess::Created made;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1,
                                                                    &descriptor, nullptr)) {
            made.aclFailed = true;
            return made;
        }
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
        HANDLE mutex = ::CreateMutexW(&attributes, FALSE, reinterpret_cast<LPCWSTR>(name.c_str()));
        made.error = ::GetLastError();
        ::LocalFree(descriptor);
        made.existed = mutex != nullptr && made.error == ERROR_ALREADY_EXISTS;
        if (mutex) made.handle = std::shared_ptr<void>(mutex, [](void* h) { ::CloseHandle(static_cast<HANDLE>(h)); });
        return made;
    };
    if (!plantMutex(u"Local\\ZorvaneHostTest.KeptNames.Owner", u"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)"))
        GTEST_SKIP() << "this account may not name Administrators as an owner";
    NamedMutexKeeper keeper(access);
    EXPECT_EQ(keeper.keep(names), std::vector<std::u16string>{names[0]});
    EXPECT_EQ(takeNamedMutex(names[0], 0).outcome, NamedMutexOutcome::refused);
    planted = WinHandle();
    EXPECT_EQ(keeper.keep(names), std::vector<std::u16string>{}) << "kept once the planted object is gone";

    const std::u16string user = u"O:" + thisAccountSid() + u"D:(A;;GA;;;WD)";
    for (const std::u16string& name : names) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        EXPECT_TRUE(keeper.keeps(name));
        // Making the name with a descriptor of one's own only opens the kept object (the list
        // given is ignored), so the helpers' take still finds the host's.
        EXPECT_FALSE(plantMutex(name, user)) << "planted over the kept name";
        const NamedMutexTake take = takeNamedMutex(name, 0);
        EXPECT_EQ(take.outcome, NamedMutexOutcome::held) << "error " << take.error;
    }
}

}  // namespace
}  // namespace host
