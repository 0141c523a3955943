#include "setup/ui/decision_suite.h"

#include <initializer_list>

#include "setup/engine/restart_actions.h"
#include "setup/engine/service_update.h"
#include "setup/engine/setup_arguments.h"
#include "setup/engine/setup_results.h"
#include "setup/ui/setup_text.h"
#include "setup/ui/setup_texts.h"
#include "update/release_signature.h"

namespace host::setup {

const std::u16string_view kDowngradeText =
    u"설치된 Zorvane Host보다 낮은 버전이라 자동 업데이트하지 않았어요.\r\n이전 버전이 필요하면 설치 EXE를 직접 "
    u"실행하세요. 기존 Host는 그대로 유지했어요.";

bool runSucceeded(const ProgressSummary& summary, std::uint32_t exitCode) {
    return exitCode == 0 && !summary.failed && summary.step == 6;
}

bool isResultProtocol2Value(std::u16string_view text) { return resultProtocol2(std::u16string(text)); }

namespace {

constexpr std::u16string_view kHead = u"-NoProfile -NonInteractive -ExecutionPolicy Bypass -File ";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool contains(std::u16string_view text, std::u16string_view part) {
    return text.find(part) != std::u16string_view::npos;
}

ProgressSummary failedWith(std::u16string_view failureCode) {
    ProgressSummary summary;
    summary.blockerCode = failureCode;
    return summary;
}

std::string resultFor(std::u16string_view failureCode, bool succeeded, bool protocol2) {
    return buildResultJson(failedWith(failureCode), succeeded, protocol2);
}

bool recordIs(const std::optional<ProgressRecord>& record, int code, std::u16string_view text) {
    return record && record->code == code && record->text == text;
}

}  // namespace

bool restartWaitsForConfirmation() {
    FakeRestartActions fake;
    const RestartOutcome outcome = runRestartSequence(true, fake);
    return outcome.kind == 1 && fake.confirmCalls == 1 && fake.privilegeCalls == 0 && fake.restartCalls == 0;
}

bool runDecisionSuite(const std::function<void(std::string_view)>& out, const DecisionSuiteParts& parts) {
    bool passed = true;
    const auto check = [&](bool ok, std::string_view name) {
        if (ok) return;
        passed = false;
        out("unattendedCheck=" + std::string(name) + " passed=0\n");
    };
    const auto parse = [&](std::string_view line) { return parts.parseLine(line); };
    const auto particle = [&](std::u16string_view version) {
        return parts.appendParticle ? parts.appendParticle(version) : appendDirectionParticle(version);
    };

    check(recordIs(parse("6|\xec\x99\x84\xeb\xa3\x8c"), 6, u"완료"), "parse-complete");
    check(recordIs(parse("-4|driver_install_required\r"), -4, u"driver_install_required"), "parse-code");
    {
        bool rejected = true;
        for (std::string_view line : {std::string_view("-6|x"), std::string_view("7|x"), std::string_view("3x|x"),
                                      std::string_view("nothing"), std::string_view("2|\xff\xfe")}) {
            if (parse(line)) rejected = false;
        }
        check(rejected, "parse-reject");
    }
    {
        const ProgressSummary summary = summarizeProgress({"0|a", "3|b", "5|c", "6|d"});
        const std::string json = buildResultJson(summary, true, true);
        check(!summary.failed && summary.step == 6 && !runSucceeded(summary, 1) &&
                  contains(json, "\"outcome\":\"completed\"") && contains(json, "\"code\":\"\""),
              "success");
    }
    {
        const ProgressSummary summary = summarizeProgress(
            {"0|a", "-4|driver_install_required",
             "-1|\xec\x9d\xb4 \xec\x97\x85\xeb\x8d\xb0\xec\x9d\xb4\xed\x8a\xb8\xec\x97\x90\xeb\x8a\x94 "
             "\xea\xb0\x80\xec\x83\x81 \xed\x99\x94\xeb\xa9\xb4 \xeb\x93\x9c\xeb\x9d\xbc\xec\x9d\xb4\xeb\xb2\x84 "
             "\xec\x84\xa4\xec\xb9\x98\xea\xb0\x80 \xed\x95\x84\xec\x9a\x94\xed\x95\xa9\xeb\x8b\x88\xeb\x8b\xa4."});
        const std::string json = buildResultJson(summary, false, true);
        check(summary.blockerCode == u"driver_install_required" &&
                  contains(json, "\"code\":\"driver_install_required\"") && contains(json, "\"completed\":0"),
              "blocked");
    }
    {
        const ProgressSummary summary = summarizeProgress({"0|a", "-4|C:\\Users\\secret", "-1|x"});
        const std::string json = buildResultJson(summary, false, true);
        check(summary.blockerCode.empty() && contains(json, "\"code\":\"install_failed\"") && !contains(json, "secret"),
              "unknown-code");
    }
    check(isResultProtocol2Value(u"2") && !isResultProtocol2Value(u"") && !isResultProtocol2Value(u"1") &&
              !isResultProtocol2Value(u"02") && !isResultProtocol2Value(u"2 "),
          "service-result-capability-exact");
    const std::string legacy = resultFor(u"", false, false);
    check(legacy ==
              "{\"schema\":1,\"product\":\"host\",\"version\":\"1.0.0\",\"outcome\":\"failed\",\"completed\":0,"
              "\"rebootRequired\":false,\"attention\":false,\"code\":\"install_failed\"}",
          "service-legacy-exact-eight-fields");
    {
        bool same = true;
        for (std::u16string_view code : {u"update_not_newer", u"installer_missing", u"stage_failed",
                                         u"progress_channel_failed", u"installer_start_failed", u"launch_failed"}) {
            if (resultFor(code, false, false) != legacy) same = false;
        }
        check(same, "service-legacy-result-byte-identical");
    }
    {
        bool kept = true;
        for (std::u16string_view code :
             {u"driver_install_required", u"certificate_trust_required", u"existing_install_required"}) {
            if (resultFor(code, false, false) != resultFor(code, false, true)) kept = false;
            if (normalizeResultCode(code, false) == "install_failed") kept = false;
        }
        check(kept, "service-legacy-known-code-unchanged");
    }
    check(contains(resultFor(u"update_not_newer", false, true), "\"code\":\"not_newer\""),
          "service-downgrade-code-preserved");
    check(contains(resultFor(u"installer_missing", false, true), "\"code\":\"stage_failed\"") &&
              contains(resultFor(u"stage_failed", false, true), "\"code\":\"stage_failed\""),
          "service-stage-code-preserved");
    check(contains(resultFor(u"progress_channel_failed", false, true), "\"code\":\"launch_failed\"") &&
              contains(resultFor(u"installer_start_failed", false, true), "\"code\":\"launch_failed\"") &&
              contains(resultFor(u"launch_failed", false, true), "\"code\":\"launch_failed\""),
          "service-launch-code-preserved");
    check(!contains(resultFor(u"C:\\Users\\secret", false, true), "secret") &&
              normalizeResultCode(u"C:\\Users\\secret", true) == "install_failed",
          "service-untrusted-code-rejected");
    check(contains(resultFor(u"installer_missing", true, false), "\"code\":\"\""),
          "service-success-ignores-failure-code");
    {
        const ProgressSummary summary = summarizeProgress({"0|a", "-3|reboot-required-v1", "6|d"});
        check(!summary.failed && summary.step == 6 && summary.rebootRequired &&
                  contains(buildResultJson(summary, true, true), "\"rebootRequired\":true"),
              "restart-reported");
    }
    {
        const ProgressSummary summary = summarizeProgress(
            {"0|a", "-2|\xea\xb0\x80\xec\x83\x81 \xed\x99\x94\xeb\xa9\xb4 \xed\x99\x95\xec\x9d\xb8 \xed\x95\x84\xec\x9a\x94",
             "6|d"});
        check(!summary.failed && summary.step == 6 &&
                  contains(buildResultJson(summary, true, true), "\"code\":\"display_attention\""),
              "attention");
    }
    {
        const ProgressSummary summary = summarizeProgress({"0|a", "3|b"});
        check(!(!summary.failed && summary.step == 6), "incomplete");
    }
    const std::u16string quotedX = std::u16string(kHead) + u"\"x\" ";
    check(buildScriptArguments(false, true, false, true, u"C:\\s\\Install.ps1", u"ZorvaneHostSetup-0") ==
              std::u16string(kHead) +
                  u"\"C:\\s\\Install.ps1\" -Elevated -InstallVirtualDisplay -NativeDisplay "
                  u"-TrustNativeDisplayCertificate -Launch -ProgressPipe ZorvaneHostSetup-0",
          "manual-arguments");
    check(buildScriptArguments(false, false, false, true, u"x", u"p") ==
              quotedX + u"-Elevated -InstallVirtualDisplay -Launch -ProgressPipe p",
          "legacy-arguments");
    check(buildRecoveryArguments(u"C:\\s\\Install.ps1", u"p") ==
              std::u16string(kHead) + u"\"C:\\s\\Install.ps1\" -Elevated -InstallVirtualDisplay -RecoverOnly -ProgressPipe p",
          "recovery-arguments");
    check(contains(installerEndedWithoutResultText(false, 3), u"멈춘 단계: 4/6 · 가상 화면 상태 확인") &&
              contains(installerEndedWithoutResultText(false, 9), u"6/6") &&
              contains(installerEndedWithoutResultText(true, 1), u"이전 버전 폴더") &&
              !contains(installerEndedWithoutResultText(false, 1), u"이전 버전 폴더"),
          "interrupted-message");
    check(buildScriptArguments(true, false, false, true, u"x", u"p") == quotedX + u"-Launch -ProgressPipe p",
          "client-arguments");
    {
        const std::u16string launching = buildScriptArguments(false, true, true, true, u"x", u"p");
        const std::u16string seamless = buildScriptArguments(false, true, true, false, u"x", u"p");
        check(contains(launching, u"-Unattended") && contains(launching, u"-Launch") &&
                  contains(seamless, u"-Unattended") && !contains(seamless, u"-Launch"),
              "update-arguments");
    }
    check(parts.restartNeedsConfirmation && parts.restartNeedsConfirmation(), "restart-needs-confirmation");
    check(recordIs(parse("-5|preflight-complete-v1"), -5, u"preflight-complete-v1") && !parse("-6|x"),
          "parse-client-marker");
    check(buildScriptArguments(true, false, false, false, u"x", u"p") == quotedX + u"-ProgressPipe p" &&
              !contains(buildScriptArguments(false, true, true, false, u"x", u"p"), u"-Launch"),
          "seamless-arguments");
    check(failureResultCode(u"driver_install_required", u"", u"x") == "driver_install_required" &&
              failureResultCode(u"", u"installer_missing", u"x") == "installer_missing" &&
              failureResultCode(u"C:\\secret", u"", u"Host installation failed: x Existing-service restoration: False.") ==
                  "rollback_failed" &&
              failureResultCode(u"", u"", u"Existing-service restoration: True.") == "install_failed",
          "seamless-codes");
    {
        bool accepted = true;
        for (std::string_view code : {"install_failed", "rollback_failed", "installer_missing", "driver_install_required",
                                      "certificate_trust_required", "existing_install_required", "update_not_newer"}) {
            if (!isHandoffCode(code)) accepted = false;
        }
        check(accepted, "seamless-code-allowlist");
    }
    check(failureResultCode(u"", u"update_not_newer", kDowngradeText) == "update_not_newer" &&
              contains(kDowngradeText, u"낮은 버전"),
          "downgrade-code-and-message");
    {
        const std::optional<std::string> found = findInstalledVersion(SetupSystemAccess{}, {});
        check(!found || (isVersionText(*found) && !versionLess("0.0.1", *found)), "downgrade-nothing-installed");
    }
    check(!isHandoffCode("C:\\Users\\secret") && !isHandoffCode("install failed"), "seamless-code-reject");
    check(particle(u"0.4.62") == u"0.4.62로" && particle(u"0.2.60") == u"0.2.60으로" &&
              particle(u"0.2.53") == u"0.2.53으로" && particle(u"1.0.1") == u"1.0.1로",
          "korean-particle");

    out(std::string("{\"kind\":\"unattended-update-decisions\",\"passed\":") + (passed ? "true" : "false") +
        ",\"installerExecuted\":false,\"windowsChanged\":false}\n");
    return passed;
}

}  // namespace host::setup
