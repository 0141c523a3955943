#include "update/update_state.h"

#include <gtest/gtest.h>

namespace host {
namespace {

namespace fs = std::filesystem;

std::string result(const std::string& outcome, const std::string& completed, const std::string& code,
                   const std::string& extra = "", const std::string& product = "host") {
    return "{\"schema\":1,\"product\":\"" + product + "\",\"version\":\"1.2.3\",\"outcome\":\"" + outcome +
           "\",\"completed\":" + completed + ",\"rebootRequired\":false,\"attention\":true,\"code\":\"" + code + "\"" +
           extra + "}";
}

TEST(InstallResultFile, OnlyTheExactFormIsRead) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"completed", result("completed", "6", ""), true},
        {"completed 0", result("completed", "0", "display_attention"), true},
        {"failed with its code", result("failed", "3", "certificate_trust_required"), true},
        {"completed with not_newer", result("completed", "6", "not_newer"), false},
        {"failed without a code", result("failed", "6", ""), false},
        {"completed 6.5", result("completed", "6.5", ""), false},
        {"completed 7", result("completed", "7", ""), false},
        {"completed -1", result("completed", "-1", ""), false},
        {"a ninth member", result("completed", "6", "", ",\"x\":1"), false},
        {"another product", result("completed", "6", "", "", "Host"), false},
        {"not JSON", "{", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseInstallResult(c.text).has_value(), c.valid);
    }
}

TEST(UpdateStatus, DerivedFromTheResultAndTheVersion) {
    HostUpdateState state;
    state.requestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    state.targetVersion = "1.2.3";
    InstallResult completed{true, true, false, "1.2.3", ""};
    InstallResult failed{false, true, false, "1.2.3", "driver_install_required"};
    struct Case {
        const char* name;
        std::optional<InstallResult> result;
        bool timedOut;
        std::string own;
        std::string state, code;
        bool reboot;
    };
    const Case cases[] = {
        {"completed at the target", completed, false, "1.2.3", "completed", "", true},
        {"completed, host still old", completed, false, "1.0.0", "failed", "install_failed", true},
        {"failed with its code", failed, true, "1.0.0", "failed", "driver_install_required", true},
        {"waiting", std::nullopt, false, "1.0.0", "installing", "", false},
        {"timed out at the target", std::nullopt, true, "1.2.3", "completed", "result_unreported", false},
        {"timed out, still old", std::nullopt, true, "1.0.0", "failed", "install_result_missing", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HostUpdateStatus status = deriveHostUpdateStatus(state, c.result, c.timedOut, c.own);
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.rebootRequired, c.reboot);
        EXPECT_EQ(status.version, c.own);
        EXPECT_EQ(status.requestId, state.requestId);
    }
}

TEST(UpdateState, StagingFolderNames) {
    const fs::path root = fs::path("ProgramData") / "Zorvane-Updates";
    EXPECT_TRUE(isStagingDirectory(root / "{6B29FC40-CA47-1067-B31D-00DD010662DA}", root));
    EXPECT_TRUE(isStagingDirectory(fs::path("programdata") / "ZORVANE-updates" / "{6B29FC40-CA47-1067-B31D-00DD010662DA}", root));
    EXPECT_FALSE(isStagingDirectory(root / "{6b29fc40-ca47-1067-b31d-00dd010662da}", root));
    EXPECT_FALSE(isStagingDirectory(root / "x" / "{6B29FC40-CA47-1067-B31D-00DD010662DA}", root));
    EXPECT_FALSE(isStagingDirectory(root / "6B29FC40-CA47-1067-B31D-00DD010662DA", root));
    EXPECT_FALSE(isStagingDirectory(root / "{6B29FC40-CA47-1067-B31D-00DD010662DA}", fs::path()));
}

TEST(UpdateState, TheLaunchClockFile) {
    HostUpdateLaunchClock clock;
    clock.requestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    clock.startedAt = 1700000000000;
    clock.tickMs = 86400000;
    clock.bootIdentity = 0x5eed0001cafe0042;
    const std::string text = hostUpdateLaunchClockJson(clock);
    EXPECT_EQ(text, "{\"schema\":1,\"requestId\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"startedAt\":1700000000000,"
                    "\"tickMs\":86400000,\"bootIdentity\":\"5eed0001cafe0042\"}");
    const auto back = parseHostUpdateLaunchClock(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->requestId, clock.requestId);
    EXPECT_EQ(back->startedAt, clock.startedAt);
    EXPECT_EQ(back->tickMs, clock.tickMs);
    EXPECT_EQ(back->bootIdentity, clock.bootIdentity);
    auto with = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        return t.replace(t.find(from), from.size(), to);
    };
    for (const std::string& refused :
         {with("}", ",\"x\":1}"), with("\"schema\":1", "\"schema\":2"), with("86400000", "8640000.5"),
          with("5eed0001cafe0042", "5EED0001CAFE0042"), with("5eed0001cafe0042", "0000000000000000"),
          with("5eed0001cafe0042", "5eed0001cafe004"), with("0f8fad5b", "0F8FAD5B"), std::string("{}")}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(parseHostUpdateLaunchClock(refused));
    }
    EXPECT_EQ(hostUpdateLaunchClockPath(fs::path("private") / "host-update.json"),
              fs::path("private") / "host-update.launch.json");
}

TEST(UpdateCodes, TableAndStages) {
    EXPECT_EQ(std::size(kHostUpdateCodes), 21u);
    EXPECT_EQ(hostUpdateCodeIndex("signature_invalid"), 20u);
    EXPECT_EQ(hostUpdateCodeIndex("no_such_code"), 0u);
    EXPECT_TRUE(isHostUpdateCode(""));
    EXPECT_FALSE(isHostUpdateCode("installer_verification_failed"));
    EXPECT_EQ(hostUpdateStageNumber("rejected"), 8u);
    EXPECT_EQ(hostUpdateStageNumber("Accepted"), 0u);
}

}  // namespace
}  // namespace host
