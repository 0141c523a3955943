/*
 * Checks the inventory against journals written into a temporary folder and a trace filled by
 * hand. Each test prepares both first and then calls inventory(), which reads them afresh every
 * time. The current tick is an argument, so ages come out as exact numbers instead of depending on
 * the clock. The last test feeds the result to the diagnostics section, so the two sides must
 * agree on keys and values.
 */
#include "display/recovery/recovery_inventory.h"

#include <gtest/gtest.h>

#include <functional>

#include "display/profile/recovery_diagnostics.h"
#include "display/recovery/recovery_testing.h"
#include "display/recovery/recovery_trace.h"
#include "foundation/text/json.h"

namespace host {
namespace {

// Compared as one string, so key order and spacing count, and a new key in the inventory must be
// added here too.
const std::string kEmptyInventory =
    "{\"path\":\"none\",\"blocker\":\"none\",\"quiescent\":\"none\",\"retirement\":\"none\",\"worker\":\"none\","
    "\"hold\":\"none\",\"ledger\":\"none\",\"records\":{\"profile\":\"absent\",\"launch\":\"absent\",\"runtime\":"
    "\"absent\",\"identity\":\"absent\",\"baseline\":\"absent\",\"viewport\":\"absent\",\"reclaim\":\"absent\","
    "\"retirement\":\"absent\",\"expiredConsole\":\"absent\"},\"profilePhase\":\"none\",\"profileResize\":null,"
    "\"profileStopRequested\":null,\"profileLaunchBound\":null,\"runtimePhase\":\"none\",\"runtimeCheckpoint\":null,"
    "\"runtimeMatchesProfile\":null,\"launchMatchesProfile\":null,\"launchService\":\"none\",\"launchWorker\":\"none\","
    "\"logon\":\"none\",\"identityMatchesLaunch\":null,\"retirementPhase\":\"none\",\"expiredConsolePhase\":\"none\","
    "\"attempts\":0,\"budgetExhausted\":false,\"lastAttemptAgeMs\":null}";

class RecoveryInventoryTest : public testing::PrivateFolderTest {
protected:
    // processState and consoleScope stay empty, so no test observes a real process or console
    // user.
    NativeRecoveryInventoryAccess access() const {
        NativeRecoveryInventoryAccess a;
        a.privateDirectory = privateFolder();
        a.service = {700, 0x01d0000000000007ULL};
        a.trustedPath = testing::kTrustAll;
        return a;
    }
    std::string inventory(std::uint64_t now = 10000) const { return nativeRecoveryInventoryJson(access(), trace, now); }

    NativeRecoveryTrace trace;
};

TEST_F(RecoveryInventoryTest, AnEmptyFolderAndAFreshTraceSayNone) { EXPECT_EQ(inventory(), kEmptyInventory); }

TEST_F(RecoveryInventoryTest, RecordsAndCountersAsFound) {
    put("native-stream-profile.json", "{not a profile");
    NativeStreamRetirementRecord retired = testing::retiredRecord();
    put("native-stream-retirement.json", nativeStreamRetirementJson(retired));
    put("native-stream-expired-console.json", "broken");
    trace.setAttempts(300, true);
    // The attempt at tick 4000 is 6000 ms old at the default 10000. The count of 300 is above the
    // cap, hence the 255 expected below.
    trace.beginAttempt("retirement", 300, 4000);
    trace.record(kRecoveryWorker, "restore_history");
    const Json parsed = parseControlJson(inventory(10000));
    EXPECT_EQ(jsonString(&jsonMember(&jsonMember(&parsed, "records"), "profile")), "invalid");
    EXPECT_EQ(jsonString(&jsonMember(&parsed, "profilePhase")), "invalid");
    // The file exists but gave no record, so its details are null rather than false.
    EXPECT_TRUE(jsonMember(&parsed, "profileResize").isNull());
    // "none" and not "unknown", although the console scope is missing: the absence of a parsed
    // profile is decided first.
    EXPECT_EQ(jsonString(&jsonMember(&parsed, "logon")), "none");
    EXPECT_EQ(jsonString(&jsonMember(&parsed, "ledger")), "none");
    EXPECT_EQ(jsonString(&jsonMember(&parsed, "retirementPhase")), "retired");
    EXPECT_EQ(jsonString(&jsonMember(&parsed, "expiredConsolePhase")), "invalid");
    EXPECT_EQ(jsonString(&jsonMember(&parsed, "path")), "retirement");
    EXPECT_EQ(jsonString(&jsonMember(&parsed, "worker")), "restore_history");
    EXPECT_EQ(jsonNumber(&jsonMember(&parsed, "attempts"), -1), 255);
    EXPECT_EQ(jsonNumber(&jsonMember(&parsed, "lastAttemptAgeMs"), -1), 6000);
    // One tick before the attempt, the nearest value at which the age must become null instead of
    // wrapping.
    const Json early = parseControlJson(inventory(3999));
    EXPECT_TRUE(jsonMember(&early, "lastAttemptAgeMs").isNull()) << "an attempt after now";
}

TEST_F(RecoveryInventoryTest, TheDiagnosticsSectionTakesTheInventoryAsWritten) {
    put("native-stream-retirement.json", nativeStreamRetirementJson(testing::retiredRecord()));
    // Tick 9000 against the default 10000 gives the age of 1000 checked at the end.
    trace.beginAttempt("expired_restore", 2, 9000);
    const Json parsed = parseControlJson(inventory(10000));
    const std::string section = nativeRecoveryDiagnosticsJson(&parsed);
    EXPECT_NE(section.find("\"path\":\"expired_restore\""), std::string::npos) << section;
    EXPECT_NE(section.find("\"retirementPhase\":\"retired\""), std::string::npos) << section;
    // The closing brace in the search text pins the age as the last member and keeps a longer
    // number such as 10000 from matching.
    EXPECT_NE(section.find("\"lastAttemptAgeMs\":1000}"), std::string::npos) << section;
}

}  // namespace
}  // namespace host
