// The session lock reader against records laid out by the compiler from the Windows structure,
// not by hand.
#include "servicecontrol/win32/session_info_ex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace host {
namespace {

std::vector<unsigned char> recordOf(WTS_CONNECTSTATE_CLASS state, LONG flags) {
    WtsInfoEx info{};
    info.Level = 1;
    info.Data.WTSInfoExLevel1.SessionId = 1;
    info.Data.WTSInfoExLevel1.SessionState = state;
    info.Data.WTSInfoExLevel1.SessionFlags = flags;
    std::vector<unsigned char> bytes(sizeof info);
    std::memcpy(bytes.data(), &info, sizeof info);
    return bytes;
}

TEST(SessionInfoEx, TheReaderFindsTheLockFlagsOfTheWindowsStructure) {
    struct Case {
        const char* name;
        WTS_CONNECTSTATE_CLASS state;
        LONG flags;
        bool unlocked;
    };
    const Case cases[] = {
        {"active console, unlocked", WTSActive, 1, true},
        {"active console, locked", WTSActive, 0, false},
        {"disconnected, unknown", WTSDisconnected, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceControlAccess access;
        access.querySessionInfoEx = [&](std::uint32_t) {
            return std::optional<std::vector<unsigned char>>(recordOf(c.state, c.flags));
        };
        EXPECT_EQ(isSessionUnlocked(access, 1), c.unlocked);
        EXPECT_EQ(isTransferSessionUnlocked(access, 1), c.unlocked);
    }
}

}  // namespace
}  // namespace host
