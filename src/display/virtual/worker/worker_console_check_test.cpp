#include "display/virtual/worker/worker_console_check.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace host {
namespace {

TEST(WorkerConsoleCheck, OnlyTheUnlockedConsoleUserOnTheInputDesktopMayChangeDisplays) {
    struct Case {
        const char* name;
        std::uint32_t session;
        std::uint32_t console;
        bool unlocked;
        bool inputDesktop;
        bool administrator;
        bool throws;
        bool plain;
        bool withAdministrator;
    };
    const Case cases[] = {
        {"console user", 2, 2, true, true, true, false, true, true},
        {"console user without administrator rights", 2, 2, true, true, false, false, true, false},
        {"services session", 0, 0, true, true, true, false, false, false},
        {"session unknown", 0xFFFFFFFFu, 0xFFFFFFFFu, true, true, true, false, false, false},
        {"another session at the console", 3, 2, true, true, true, false, false, false},
        {"locked", 2, 2, false, true, true, false, false, false},
        {"secure desktop shown", 2, 2, true, false, true, false, false, false},
        {"a failing call", 2, 2, true, true, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerConsoleAccess a;
        a.sessionId = c.session;
        a.activeConsoleSessionId = [&] { return c.console; };
        a.activeUserSessionId = [&] {
            if (c.throws) throw std::runtime_error("Active user session");
            return c.console;
        };
        a.sessionUnlocked = [&](std::uint32_t) { return c.unlocked; };
        a.inputDesktopCurrent = [&] { return c.inputDesktop; };
        a.administrator = [&] { return c.administrator; };
        EXPECT_EQ(workerConsoleCheck(a, false), c.plain);
        EXPECT_EQ(workerConsoleCheck(a, true), c.withAdministrator);
    }
}

}  // namespace
}  // namespace host
