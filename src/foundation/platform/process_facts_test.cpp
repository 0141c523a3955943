#include "foundation/platform/process_facts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/platform/windows_error.h"

namespace host {
namespace {

ProcessFactsAccess pathAccess(std::u16string name, std::uint32_t answer, std::uint32_t error,
                              std::uint32_t* capacitySeen) {
    ProcessFactsAccess access;
    access.moduleFileName = [=](char16_t* buffer, std::uint32_t capacity, std::uint32_t& err) {
        *capacitySeen = capacity;
        // Like the system call: copy what fits, NUL-terminate when there is room.
        const std::size_t n = std::min<std::size_t>(name.size(), capacity);
        for (std::size_t i = 0; i < n; ++i) buffer[i] = name[i];
        if (n < capacity) buffer[n] = u'\0';
        err = error;
        return answer;
    };
    return access;
}

TEST(HostExecutablePath, ReturnsTheNameAtItsRealLength) {
    const std::u16string name = u"C:\\Program Files\\Zorvane\\Host\\ZorvaneHost.exe";
    std::uint32_t capacity = 0;
    const auto path =
        hostExecutablePath(pathAccess(name, static_cast<std::uint32_t>(name.size()), 0, &capacity));
    EXPECT_EQ(path, name);
    EXPECT_EQ(path.size(), name.size());
    EXPECT_EQ(path.find(u'\0'), std::u16string::npos);
    EXPECT_EQ(capacity, 32768u);

    // The longest name that fits leaves one unit for the NUL.
    const std::u16string longest(32767, u'a');
    EXPECT_EQ(hostExecutablePath(pathAccess(longest, 32767, 0, &capacity)).size(), 32767u);
}

TEST(HostExecutablePath, FailedOrCutNamesThrowWithTheCode) {
    struct Case {
        const char* name;
        std::uint32_t answer;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"call failed", 0, 5},
        {"name cut at the buffer's end", 32768, 122},
        {"failure without a code", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t capacity = 0;
        try {
            hostExecutablePath(pathAccess(std::u16string(40000, u'x'), c.answer, c.error, &capacity));
            FAIL() << "no throw";
        } catch (const WindowsOperationError& e) {
            EXPECT_EQ(e.code, c.error);
            EXPECT_EQ(std::string(e.what()),
                      "Host executable path (Windows " + std::to_string(c.error) + ")");
        }
    }
}

TEST(IsProcessAdministrator, FailsClosed) {
    struct Case {
        const char* name;
        std::function<std::optional<bool>()> membership;
        bool expected;
    };
    const Case cases[] = {
        {"member", [] { return std::optional<bool>(true); }, true},
        {"not a member", [] { return std::optional<bool>(false); }, false},
        {"check failed", [] { return std::optional<bool>(); }, false},
        {"check threw", []() -> std::optional<bool> { throw std::runtime_error("x"); }, false},
        {"no call available", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessFactsAccess access;
        access.administratorsMembership = c.membership;
        EXPECT_EQ(isProcessAdministrator(access), c.expected);
    }
}

TEST(ActiveUserSessionId, PrefersTheActiveConsoleThenTheLastActiveRemote) {
    using S = SessionState;
    struct Case {
        const char* name;
        std::uint32_t console;
        std::optional<std::vector<SessionEntry>> sessions;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"console active among other active sessions", 2,
         std::vector<SessionEntry>{{0, S::Disconnected}, {1, S::Active}, {2, S::Active},
                                   {3, S::Active}},
         2},
        {"console listed after the remote ones", 1,
         std::vector<SessionEntry>{{3, S::Active}, {1, S::Active}}, 1},
        {"only a remote session active", 1,
         std::vector<SessionEntry>{{0, S::Disconnected}, {1, S::Connected}, {3, S::Active},
                                   {65536, S::Listen}},
         3},
        {"several remote sessions: the last one met", 1,
         std::vector<SessionEntry>{{4, S::Active}, {1, S::Disconnected}, {2, S::Active}}, 2},
        {"no console attached", kNoSessionId,
         std::vector<SessionEntry>{{5, S::Active}}, 5},
        {"none active", 1,
         std::vector<SessionEntry>{{0, S::Disconnected}, {1, S::Disconnected}, {2, S::Idle}},
         kNoSessionId},
        {"session 0 is never a user session", 0,
         std::vector<SessionEntry>{{0, S::Active}}, kNoSessionId},
        {"empty list", 1, std::vector<SessionEntry>{}, kNoSessionId},
        {"enumeration failed", 1, std::nullopt, kNoSessionId},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessFactsAccess access;
        access.activeConsoleSessionId = [&] { return c.console; };
        access.enumerateSessions = [&] { return c.sessions; };
        EXPECT_EQ(activeUserSessionId(access), c.expected);
    }
}

TEST(ActiveUserSessionId, ThrowingCallsAnswerNoSession) {
    ProcessFactsAccess access;
    access.activeConsoleSessionId = []() -> std::uint32_t { throw std::runtime_error("x"); };
    access.enumerateSessions = [] {
        return std::optional<std::vector<SessionEntry>>(
            std::vector<SessionEntry>{{1, SessionState::Active}});
    };
    EXPECT_EQ(activeUserSessionId(access), kNoSessionId);
}

}  // namespace
}  // namespace host
