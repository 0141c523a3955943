#include "display/v2/v2_legacy_profile.h"

#include <gtest/gtest.h>

#include "display/journals/journal_testing.h"

namespace host {
namespace {

// The profile reader accepts only profiles that switched the console off, so a profile without
// one never reaches the conversion.
TEST(DisplayV2LegacyProfile, OnlyAProfileStillHoldingTheConsoleBecomesState) {
    struct Case {
        const char* name;
        NativeStreamProfilePhase phase;
        bool migrated;
    };
    const Case cases[] = {
        {"restored", NativeStreamProfilePhase::restored, false},
        {"recovery with a console", NativeStreamProfilePhase::recovery, true},
        {"active with a console", NativeStreamProfilePhase::active, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeStreamProfileRecord record = testing::preparedProfile();
        record.phase = c.phase;
        record.stopRequested = c.phase != NativeStreamProfilePhase::active;
        const auto state = migrateStreamProfileToDisplayV2(nativeStreamProfileJson(record));
        ASSERT_EQ(state.has_value(), c.migrated);
        if (!state) continue;
        EXPECT_EQ(state->session, "v1-migrated");
        EXPECT_EQ(state->owned, testing::launchTargets());
        ASSERT_TRUE(state->console.has_value());
        EXPECT_EQ(state->console->targetAdapter.LowPart, 0x1001u);
        EXPECT_EQ(state->topology.paths.size(), 3u);
        // What the service writes as display-v2.state reads back.
        EXPECT_EQ(parseDisplayV2State(displayV2StateJson(*state)).owned, state->owned);
    }
    EXPECT_THROW(migrateStreamProfileToDisplayV2("{}"), std::runtime_error);
}

}  // namespace
}  // namespace host
