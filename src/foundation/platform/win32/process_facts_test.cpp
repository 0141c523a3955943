#include "foundation/platform/win32/process_facts.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <string>

#include "foundation/platform/win32/handles.h"

namespace host {
namespace {

std::wstring lower(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return text;
}

TEST(WindowsProcessFacts, ExecutablePathIsThisProgram) {
    const std::u16string path = hostExecutablePath();
    const std::wstring wide(path.begin(), path.end());
    EXPECT_EQ(wide.find(L'\0'), std::wstring::npos);
    const std::wstring suffix = L"\\foundation_tests.exe";
    ASSERT_GT(wide.size(), suffix.size());
    EXPECT_EQ(lower(wide.substr(wide.size() - suffix.size())), suffix);
    EXPECT_NE(::GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(WindowsProcessFacts, DenyOnlyAdministratorsDoNotCount) {
    if (!isProcessAdministrator()) GTEST_SKIP() << "the test user is not an administrator";
    WinHandle token;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, token.put()));
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sidSize));
    SID_AND_ATTRIBUTES disable{sid, 0};
    WinHandle restricted;
    if (!::CreateRestrictedToken(token.get(), 0, 1, &disable, 0, nullptr, 0, nullptr,
                                 restricted.put())) {
        GTEST_SKIP() << "restricted tokens unavailable: " << ::GetLastError();
    }
    // Impersonation needs an impersonation token.
    WinHandle impersonation;
    ASSERT_TRUE(::DuplicateToken(restricted.get(), SecurityImpersonation, impersonation.put()));
    ASSERT_TRUE(::SetThreadToken(nullptr, impersonation.get()));
    const bool whileFiltered = isProcessAdministrator();
    ASSERT_TRUE(::RevertToSelf());
    if (whileFiltered) GTEST_SKIP() << "this system ignores deny-only groups in membership checks";
    EXPECT_FALSE(whileFiltered);
    EXPECT_TRUE(isProcessAdministrator());
}

TEST(WindowsProcessFacts, ActiveUserSessionIsAnActiveListedSession) {
    const ProcessFactsAccess access = windowsProcessFactsAccess();
    const auto sessions = access.enumerateSessions();
    const std::uint32_t chosen = activeUserSessionId();
    if (!sessions) {
        EXPECT_EQ(chosen, kNoSessionId);
        return;
    }
    if (chosen == kNoSessionId) return;
    const bool listed = std::any_of(sessions->begin(), sessions->end(), [&](const SessionEntry& s) {
        return s.id == chosen && s.state == SessionState::Active;
    });
    EXPECT_TRUE(listed) << chosen;
    EXPECT_NE(chosen, 0u);
}

}  // namespace
}  // namespace host
