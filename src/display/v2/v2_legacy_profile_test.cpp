#include "display/v2/v2_legacy_profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

namespace host {
namespace {

namespace fs = std::filesystem;

class DisplayV1ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("zorvane-v1-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                              "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::create_directories(folder);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    void put(const char* name, const std::string& text) const { std::ofstream(folder / name, std::ios::binary) << text; }
    DisplayV2Store store() const {
        return displayV2FileStore((folder / "display-v2.state").u16string(), [](const std::u16string&) { return true; });
    }
    fs::path folder;
};

const auto kTrusted = [](const fs::path&) { return true; };

TEST_F(DisplayV1ArchiveTest, LegacyFilesMoveAndTheProfileBecomesState) {
    EXPECT_FALSE(archiveDisplayV1State(folder, store(), migrateStreamProfileToDisplayV2, kTrusted, "20261218-101010-abcdef01").found);
    NativeStreamProfileRecord record = testing::preparedProfile();
    put("native-stream-profile.json", nativeStreamProfileJson(record));
    put("native-stream-reclaim.json", "{}");
    const V1ArchiveResult r =
        archiveDisplayV1State(folder, store(), migrateStreamProfileToDisplayV2, kTrusted, "20261218-101010-abcdef01");
    EXPECT_TRUE(r.found);
    EXPECT_TRUE(r.converted);
    EXPECT_TRUE(r.archived);
    EXPECT_FALSE(fs::exists(folder / "native-stream-profile.json"));
    EXPECT_TRUE(fs::exists(folder / "display-v1-archive" / "20261218-101010-abcdef01" / "native-stream-reclaim.json"));
    const auto text = store().read();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(parseDisplayV2State(*text).session, "v1-migrated");
}

TEST_F(DisplayV1ArchiveTest, AnExistingStampFolderOrABadStampMovesNothing) {
    put("native-stream-launch.json", "{}");
    fs::create_directories(folder / "display-v1-archive" / "stamp-1");
    for (const char* stamp : {"stamp-1", "bad/stamp", ""}) {
        SCOPED_TRACE(stamp);
        const V1ArchiveResult r = archiveDisplayV1State(folder, store(), nullptr, kTrusted, stamp);
        EXPECT_TRUE(r.found);
        EXPECT_FALSE(r.archived);
        EXPECT_FALSE(r.converted);
        EXPECT_TRUE(fs::exists(folder / "native-stream-launch.json"));
    }
    // An existing display-v2.state is never replaced by the legacy profile.
    put("native-stream-profile.json", nativeStreamProfileJson(testing::preparedProfile()));
    ASSERT_TRUE(store().write("kept"));
    EXPECT_FALSE(archiveDisplayV1State(folder, store(), migrateStreamProfileToDisplayV2, kTrusted, "abc").converted);
    EXPECT_EQ(store().read(), "kept");
}

TEST(DisplayV1Archive, StampIsDateTimeAndEightHexDigits) {
    const std::string stamp = archiveStamp();
    ASSERT_EQ(stamp.size(), 24u);
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 8 || i == 15)
            EXPECT_EQ(stamp[i], '-');
        else if (i < 15)
            EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9');
        else
            EXPECT_TRUE((stamp[i] >= '0' && stamp[i] <= '9') || (stamp[i] >= 'a' && stamp[i] <= 'f'));
    }
    EXPECT_NE(archiveStamp().substr(16), stamp.substr(16));
}

}  // namespace
}  // namespace host
