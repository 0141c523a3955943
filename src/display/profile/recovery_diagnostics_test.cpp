#include "display/profile/recovery_diagnostics.h"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

// What an empty private folder and a fresh trace give, with the members out of order.
constexpr char kEmptyInventory[] =
    R"({"attempts":0,"budgetExhausted":false,"lastAttemptAgeMs":null,"path":"none","blocker":"none",)"
    R"("quiescent":"none","retirement":"none","worker":"none","hold":"none","ledger":"none",)"
    R"("records":{"profile":"absent","launch":"absent","runtime":"absent","identity":"absent","baseline":"absent",)"
    R"("viewport":"absent","reclaim":"absent","retirement":"absent","expiredConsole":"absent"},)"
    R"("profilePhase":"none","profileResize":null,"profileStopRequested":null,"profileLaunchBound":null,)"
    R"("runtimePhase":"none","runtimeCheckpoint":null,"runtimeMatchesProfile":null,"launchMatchesProfile":null,)"
    R"("launchService":"none","launchWorker":"none","logon":"none","identityMatchesLaunch":null,)"
    R"("retirementPhase":"none","expiredConsolePhase":"none"})";

constexpr char kEmptySection[] =
    R"(,"recovery":{"path":"none","blocker":"none","quiescent":"none","ledger":"none","retirement":"none",)"
    R"("worker":"none","hold":"none","records":{"profile":"absent","launch":"absent","runtime":"absent",)"
    R"("identity":"absent","baseline":"absent","viewport":"absent","reclaim":"absent","retirement":"absent",)"
    R"("expiredConsole":"absent"},"profilePhase":"none","runtimePhase":"none","launchService":"none",)"
    R"("launchWorker":"none","logon":"none","retirementPhase":"none","expiredConsolePhase":"none",)"
    R"("profileResize":null,"profileStopRequested":null,"profileLaunchBound":null,"runtimeCheckpoint":null,)"
    R"("runtimeMatchesProfile":null,"launchMatchesProfile":null,"identityMatchesLaunch":null,"attempts":0,)"
    R"("budgetExhausted":false,"lastAttemptAgeMs":null})";

Json inventoryWith(const char* member, const char* value) {
    JsonObject object = std::get<JsonObject>(parseControlJson(kEmptyInventory));
    if (value == nullptr)
        object.erase(member);
    else
        object[member] = parseControlJson(value);
    return Json(std::move(object));
}

TEST(RecoveryDiagnostics, WritesTheInventoryInItsOwnOrder) {
    const Json inventory = parseControlJson(kEmptyInventory);
    EXPECT_EQ(nativeRecoveryDiagnosticsJson(&inventory), kEmptySection);
    EXPECT_EQ(nativeRecoveryDiagnosticsJson(nullptr), "");
    for (const char* other : {"[]", "\"x\"", "null"}) {
        const Json value = parseControlJson(other);
        EXPECT_EQ(nativeRecoveryDiagnosticsJson(&value), "") << other;
    }
}

TEST(RecoveryDiagnostics, AnyMemberOutOfPlaceDropsTheSection) {
    struct Case {
        const char* member;
        const char* value;  // nullptr: the member is missing
        bool kept;
    };
    const Case cases[] = {
        {"attempts", "255", true},
        {"attempts", "256", false},
        {"attempts", "3.5", false},
        {"attempts", "-0", true},
        {"attempts", "-1", false},
        {"lastAttemptAgeMs", "4294967295", true},
        {"lastAttemptAgeMs", "4294967296", false},
        {"lastAttemptAgeMs", nullptr, false},
        {"profileResize", nullptr, false},
        {"profileResize", "true", true},
        {"profileResize", "0", false},
        {"budgetExhausted", "null", false},
        {"path", "\"succeeded\"", false},  // an outcome of another step
        {"worker", "\"succeeded\"", true},
        {"ledger", "\"private_displays\"", true},
        {"logon", "\"other\"", false},
        {"records", R"({"profile":"missing","launch":"absent","runtime":"absent","identity":"absent","baseline":"absent","viewport":"absent","reclaim":"absent","retirement":"absent","expiredConsole":"absent"})", false},
        {"records", R"({"profile":"present","launch":"absent","runtime":"absent","identity":"absent","baseline":"absent","viewport":"absent","reclaim":"absent","retirement":"absent","expiredConsole":"absent","extra":"absent"})", false},
        {"records", R"({"profile":"present","launch":"absent","runtime":"absent","identity":"absent","baseline":"absent","viewport":"absent","reclaim":"absent","retirement":"absent","extra":"absent"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + "=" + (c.value ? c.value : "(missing)"));
        const Json inventory = inventoryWith(c.member, c.value);
        const std::string section = nativeRecoveryDiagnosticsJson(&inventory);
        EXPECT_EQ(!section.empty(), c.kept);
        if (c.kept && c.value) {
            const std::string expected = std::string("\"") + c.member + "\":" + (std::string(c.value) == "-0" ? "0" : c.value);
            EXPECT_NE(section.find(expected), std::string::npos) << section;
        }
    }
}

}  // namespace
}  // namespace host
