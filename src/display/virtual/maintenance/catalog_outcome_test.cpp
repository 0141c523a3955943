#include "display/virtual/maintenance/catalog_outcome.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace host {
namespace {

constexpr char kState[] =
    R"({"installed":true,"deviceReady":true,"activeDisplay":true,"owned":true,"foreignDeviceCount":0,)"
    R"("width":1920,"height":1080,"displayDeviceName":"\\\\.\\DISPLAY2","displays":[{"virtual":true,"id":"0",)"
    R"("displayDeviceName":"\\\\.\\DISPLAY2","width":1920,"height":1080,"primary":true}]})";

DisplayHelperOutput run(const std::string& members, std::uint32_t exitCode = 0, bool timedOut = false) {
    DisplayHelperOutput r;
    r.exitCode = exitCode;
    r.timedOut = timedOut;
    r.output = parseControlJson(std::string(R"({"modeCatalogRevision":1,"requiredModeCount":18,"state":)") + kState +
                                (members.empty() ? "" : ",") + members + "}");
    return r;
}

const std::string kCurrent =
    R"("modeCatalogReady":true,"verifiedModeCount":18,"verifiedSourceCount":1,"configurationPending":false)";

TEST(CatalogOutcome, CurrentAndUpdateNeeded) {
    EXPECT_TRUE(catalogStatusCurrent(run(kCurrent)));
    EXPECT_FALSE(catalogStatusCurrent(run(kCurrent, 1)));
    EXPECT_FALSE(catalogStatusCurrent(run(
        R"("modeCatalogReady":true,"verifiedModeCount":18,"verifiedSourceCount":2,"configurationPending":false)")));
    EXPECT_FALSE(catalogStatusCurrent(run(R"("modeCatalogReady":true,"verifiedModeCount":18,"verifiedSourceCount":1)")));
    const std::string due = R"("readOnly":true,"reason":"mode_catalog_update_required")";
    EXPECT_TRUE(catalogUpdateNeeded(run(due)));
    EXPECT_FALSE(catalogUpdateNeeded(run(due + R"(,"rebootRequired":true)")));
    EXPECT_FALSE(catalogUpdateNeeded(run(R"("readOnly":true,"reason":"reboot_required")")));
}

TEST(CatalogOutcome, UpdateOutcomes) {
    struct Case {
        const char* name;
        DisplayHelperOutput run;
        CatalogOutcome expected;
    };
    const Case cases[] = {
        {"current", run(kCurrent), {kCatalogCurrent, "", false, false, false, false, false}},
        {"timed out", run(kCurrent, 1460, true), {kCatalogAttention, "mode_catalog_timeout", false, false, false, false, false}},
        {"deferred untouched", run(R"("deferred":true,"reason":"mode_catalog_update_required")"),
         {kCatalogDeferred, "mode_catalog_update_required", false, false, false, false, true}},
        {"deferred but changed", run(R"("deferred":true,"catalogChanged":true,"reason":"mode_catalog_update_required")"),
         {kCatalogFailed, "mode_catalog_update_required", false, false, false, false, false}},
        {"deferred with a failing exit", run(R"("deferred":true)", 1),
         {kCatalogFailed, "mode_catalog_failed", false, false, false, false, false}},
        {"rollback incomplete", run(R"("reason":"viewport_rollback_incomplete","rollbackAttempted":true)", 1),
         {kCatalogAttention, "viewport_recovery_required", false, false, true, false, false}},
        {"rolled back", run(R"("reason":"capture_failed","rollbackAttempted":true,"rollbackSucceeded":true)", 1),
         {kCatalogFailed, "mode_catalog_failed", false, false, true, true, false}},
        {"recovery", run(R"("recoveryRequired":true,"deferred":true)"),
         {kCatalogAttention, "viewport_recovery_required", true, false, false, false, false}},
        {"success without rollback is not claimed", run(R"("rollbackSucceeded":true,"reason":"viewport_busy")", 1),
         {kCatalogFailed, "viewport_busy", false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(catalogApplyOutcome(c.run), c.expected);
    }
}

TEST(CatalogOutcome, ReplyCarriesTheRun) {
    const DisplayHelperOutput missing = catalogRunFromReply(parseControlJson(R"({"timedOut":true,"helper":null})"));
    EXPECT_EQ(missing.exitCode, 1u);
    EXPECT_TRUE(missing.timedOut);
    const DisplayHelperOutput truncated =
        catalogRunFromReply(parseControlJson(R"({"exitCode":0.5,"helper":{"reason":"x"}})"));
    EXPECT_EQ(truncated.exitCode, 0u);
    EXPECT_EQ(jsonString(&jsonMember(&truncated.output, "reason")), "x");
    // A crashed helper's exit code is an NTSTATUS above 2^31; the worker reports it in unsigned
    // decimal, and it must arrive as it left (0xC0000005 here).
    const DisplayHelperOutput crashed =
        catalogRunFromReply(parseControlJson(R"({"exitCode":3221225477,"helper":null})"));
    EXPECT_EQ(crashed.exitCode, 0xC0000005u);
    EXPECT_EQ(catalogRunFromReply(parseControlJson(R"({"exitCode":4294967295})")).exitCode, 0xFFFFFFFFu);
    EXPECT_EQ(catalogApplyOutcome(crashed).status, kCatalogFailed) << "a crash is a failure, not a malformed reply";
    for (const char* bad : {R"({"exitCode":1e300})", R"({"exitCode":-1e300})", R"({"exitCode":4294967296})",
                            R"({"exitCode":-1})"}) {
        SCOPED_TRACE(bad);
        try {
            (void)catalogRunFromReply(parseControlJson(bad));
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "mode_catalog_failed");
        }
    }
}

}  // namespace
}  // namespace host
