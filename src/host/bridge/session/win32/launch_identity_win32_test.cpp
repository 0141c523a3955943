#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "host/bridge/session/launch_identity.h"

namespace host {
namespace {

TEST(LaunchIdentityWindows, ImageAndStateOfThisProcess) {
    const LaunchIdentityAccess access = windowsLaunchIdentityAccess();
    wchar_t path[MAX_PATH * 4] = {};
    const DWORD size = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
    ASSERT_GT(size, 0u);
    EXPECT_TRUE(access.selfImageMatches(std::u16string(reinterpret_cast<const char16_t*>(path), size)));
    const auto self = reinterpret_cast<std::uintptr_t>(GetCurrentProcess());
    EXPECT_TRUE(access.processRunning(self));
    EXPECT_EQ(access.processIdentity(self).processId, GetCurrentProcessId());
}

}  // namespace
}  // namespace host
