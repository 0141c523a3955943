// The connection locks as named mutexes: a second holder's 0 ms try gets nothing, a holder
// that ended without releasing leaves the lock to the next caller (abandoned), and a mutex of the
// same name made with the default access list is not trusted.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <thread>

#include "broker/requests/connection_request.h"
#include "foundation/platform/win32/handles.h"

namespace host {
namespace {

// The service (SYSTEM) and an elevated administrator own what they create by SYSTEM or the
// Administrators group. A test account may own its objects itself (as Wine's does): the test
// then makes Administrators its default owner, as an elevated token has it.
bool ownNewObjectsAsAdministrators() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_DEFAULT, &token)) return false;
    WinHandle held(token);
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) return false;
    TOKEN_OWNER owner{sid};
    return ::SetTokenInformation(token, TokenOwner, &owner, sizeof owner) != FALSE;
}

// The lock as the service would have made it (owner Administrators, the host's access list),
// for an account that cannot make Administrators its default owner: Wine's SetTokenInformation
// has no TokenOwner class. The lock is then taken as an existing one; nothing when the account
// may not name that owner either.
WinHandle madeByTheService(const std::u16string& name) {
    const std::u16string sddl = std::u16string(u"O:BA") + kConnectionLockSddl;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<LPCWSTR>(sddl.c_str()),
                                                               SDDL_REVISION_1, &descriptor, nullptr))
        return {};
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    WinHandle mutex(::CreateMutexW(&attributes, FALSE, reinterpret_cast<LPCWSTR>(name.c_str())));
    ::LocalFree(descriptor);
    return mutex;
}

// A Windows mutex belongs to a thread: other threads stand in for other processes.
TEST(ConnectionLockWin32, OneHolderAtATimeAndAbandonedIsTaken) {
    const std::u16string name = u"Local\\ZorvaneHostTest.Connection.Lock";
    WinHandle existing;
    if (!ownNewObjectsAsAdministrators()) {
        existing = madeByTheService(name);
        if (!existing) GTEST_SKIP() << "this account can neither own objects as Administrators nor name that owner";
    }
    ConnectionGuardPtr first = acquireConnectionLock(name, 0);
    ASSERT_NE(first, nullptr);
    bool secondEmpty = false;
    std::thread([&] { secondEmpty = acquireConnectionLock(name, 0) == nullptr; }).join();
    EXPECT_TRUE(secondEmpty);
    first.reset();

    // A thread that ends holding the lock (its guard is never destroyed).
    ConnectionGuard* leaked = nullptr;
    std::thread([&] { leaked = acquireConnectionLock(name, 0).release(); }).join();
    ASSERT_NE(leaked, nullptr);
    EXPECT_NE(acquireConnectionLock(name, 1000), nullptr) << "the abandoned lock is taken";
    delete leaked;  // closes its handle; the lock is no longer owned by that thread
}

TEST(ConnectionLockWin32, AMutexWithTheDefaultAccessListIsRefused) {
    const std::u16string name = u"Local\\ZorvaneHostTest.Connection.Foreign";
    HANDLE planted = ::CreateMutexW(nullptr, FALSE, reinterpret_cast<LPCWSTR>(name.c_str()));
    ASSERT_NE(planted, nullptr);
    WinHandle holder(planted);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(planted, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                          nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        GTEST_SKIP() << "this system reports no security of kernel objects";
    }
    ::LocalFree(descriptor);
    try {
        acquireConnectionLock(name, 0);
        ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsafe connection lock owner or ACL");
    }
}

}  // namespace
}  // namespace host
