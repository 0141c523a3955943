/*
 * Checks the conversion from FILETIME counts to Unix milliseconds, first with fixed counts fed in
 * through a replaced clock, then once with the platform clock.
 */
#include "update/host_update.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(HostUpdateClock, UnixMillisecondsFromTheFileTimeClock) {
    struct Case {
        std::int64_t fileTime;
        std::int64_t ms;
    };
    const Case cases[] = {
        {116444736000000000, 0},          // 1970-01-01T00:00:00.000Z
        {116444736000009999, 0},          // still the first millisecond
        {116444735999990000, -1},         // one millisecond earlier
        {134117856000000000, 1767312000000},  // 2026-01-02T00:00:00Z
        {0, -11644473600000},             // 1601: no lower bound
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileTime);
        ClockAccess access;
        access.systemTimeAsFileTime = [&c] { return c.fileTime; };
        EXPECT_EQ(hostUpdateUnixTimeMs(access), c.ms);
    }
    // Reads the machine's own clock, so a machine set before mid-November 2023 fails here.
    EXPECT_GT(hostUpdateUnixTimeMs(), 1700000000000);
}

}  // namespace
}  // namespace host
