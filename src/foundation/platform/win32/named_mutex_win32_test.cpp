// The named mutexes against the system's own kernel objects: a name that another account's
// object holds first (its owner, its access list, or another kind of object) is refused at once,
// one made as the service makes it is taken, or found busy while another thread holds it.
#include "foundation/platform/win32/named_mutex_testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "foundation/platform/named_mutex.h"

namespace host {
namespace {

std::u16string testName(const char16_t* what) {
    std::u16string name = u"Local\\ZorvaneHostTest.NamedMutex.";
    for (char c : std::to_string(::GetCurrentProcessId())) name += static_cast<char16_t>(c);
    return name + u"." + what;
}

TEST(NamedMutexWin32, NamesHeldByOthersAreRefused) {
    if (!kernelObjectsReportSecurity()) GTEST_SKIP() << "this system reports no security of kernel objects";
    struct Case {
        const char16_t* name;
        std::u16string sddl;  // empty: the default descriptor
        NamedMutexOutcome outcome;
    };
    const std::u16string user = u"O:" + thisAccountSid();
    const Case cases[] = {
        {u"none", u"", NamedMutexOutcome::held},
        {u"service", u"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)", NamedMutexOutcome::held},
        {u"default", u"", NamedMutexOutcome::refused},
        {u"user", user + u"D:P(A;;GA;;;SY)(A;;GA;;;BA)", NamedMutexOutcome::refused},
        {u"everyone", u"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;WD)", NamedMutexOutcome::refused},
        {u"no list", u"O:BAD:NO_ACCESS_CONTROL", NamedMutexOutcome::refused},
        {u"shut out", u"O:BAD:P(D;;GA;;;WD)", NamedMutexOutcome::refused},
        {u"event", u"", NamedMutexOutcome::refused},
    };
    for (const Case& c : cases) {
        const std::u16string name = testName(c.name);
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        WinHandle planted;
        if (std::u16string_view(c.name) == u"event") {
            planted = WinHandle(::CreateEventW(nullptr, TRUE, FALSE, reinterpret_cast<LPCWSTR>(name.c_str())));
            ASSERT_TRUE(planted);
        } else if (std::u16string_view(c.name) != u"none") {
            planted = plantMutex(name, c.sddl);
            if (!planted) {
                std::printf("skipped %s: this account may not make that descriptor\n",
                            std::string(name.begin(), name.end()).c_str());
                continue;
            }
        }
        const NamedMutexTake take = takeNamedMutex(name, 0);
        EXPECT_EQ(take.outcome, c.outcome) << "error " << take.error;
    }
}

// A Windows mutex belongs to a thread: another thread stands in for another process.
TEST(NamedMutexWin32, TheServicesMutexIsBusyWhileHeldAndTakenOnceAbandoned) {
    const std::u16string name = testName(u"held");
    WinHandle planted = plantMutex(name, u"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)");
    if (!planted) GTEST_SKIP() << "this account may not name Administrators as an owner";
    NamedMutexTake first = takeNamedMutex(name, 0);
    ASSERT_EQ(first.outcome, NamedMutexOutcome::held);
    NamedMutexOutcome second = NamedMutexOutcome::held;
    std::thread([&] { second = takeNamedMutex(name, 20).outcome; }).join();
    EXPECT_EQ(second, NamedMutexOutcome::busy);
    first = {};
    std::shared_ptr<void> leaked;
    std::thread([&] { leaked = takeNamedMutex(name, 0).hold; }).join();  // its thread ends holding it
    ASSERT_NE(leaked, nullptr);
    EXPECT_EQ(takeNamedMutex(name, 1000).outcome, NamedMutexOutcome::held);
}

}  // namespace
}  // namespace host
