#include "drive/helpers/drive_availability.h"

#include <gtest/gtest.h>

namespace host::drive {
namespace {

TEST(DriveAvailabilityCache, AnswersFromTheMachineAtMostEvery30Seconds) {
    struct Case {
        const char* name;
        bool winFsp;
        std::uint32_t webClient;
        bool available, fs;
    };
    const Case cases[] = {
        {"nothing", false, 0, false, false},
        {"WebClient disabled", false, 1, false, false},
        {"WebClient disabled, WinFsp", true, 1, true, true},
        {"WebClient stopped", false, 2, true, false},
        {"WebClient running", false, 3, true, false},
        {"WebClient changing", false, 4, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t now = 1000;
        int queries = 0;
        DriveAvailabilityAccess access;
        access.tickMs = [&] { return now; };
        access.winFspInstalled = [&] {
            ++queries;
            return c.winFsp;
        };
        access.webClientState = [&] { return c.webClient; };
        DriveAvailability availability;
        EXPECT_EQ(driveAvailable(availability, access), c.available);
        EXPECT_EQ(driveFsAvailable(availability, access), c.fs);
        now += 10000;
        EXPECT_EQ(driveAvailable(availability, access), c.available);
        EXPECT_EQ(queries, 1);
        now += 21000;
        driveAvailable(availability, access);
        EXPECT_EQ(queries, 2);
    }
}

}  // namespace
}  // namespace host::drive
