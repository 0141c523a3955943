#include "setup/ui/self_tests.h"

#include "foundation/text/text.h"
#include "setup/ui/setup_text.h"
#include "setup/ui/setup_texts.h"

namespace host::setup {

SetupModes decideSetupModes(int selfTestId, int previewId, bool updateRequested) {
    SetupModes modes;
    if (updateRequested && selfTestId == 0 && previewId < 0) modes.updateMode = true;
    if (selfTestId == 5 || selfTestId == 6) modes.updateMode = true;
    if (selfTestId == 6) modes.updateBlockedTest = true;
    if (selfTestId >= 7 && selfTestId <= 10) {
        modes.seamlessCase = selfTestId;
        modes.updateMode = true;
    }
    modes.selfTest = selfTestId != 0;
    modes.preview = previewId >= 0;
    return modes;
}

SelfTestFixture selfTestFixture(int selfTestId) {
    SelfTestFixture fixture;
    fixture.lines.push_back("0|설치 화면 검사");
    if (selfTestId != 9) fixture.lines.push_back("3|실제 설치와 Windows 설정 변경 없음");
    const auto add = [&](std::initializer_list<const char*> lines, std::uint32_t code) {
        for (const char* line : lines) fixture.lines.emplace_back(line);
        fixture.exitCode = code;
    };
    switch (selfTestId) {
        case 1:
            add({"6|진행 상태 전달 검사 완료"}, 0);
            break;
        case 2:
            add({"-1|검사용 설치 실패 · 실제 설치 없음"}, 1);
            break;
        case 3:
            add({"-2|가상 화면 확인 필요 · 검사용 진단코드 fixture_only", "4|검사용 서비스 단계 · 실제 설치 없음",
                 "6|호스트 설치 완료 · 가상 화면 확인 필요"},
                0);
            break;
        case 4:
        case 10:
            add({"-3|reboot-required-v1", "6|호스트 설치 완료 · 검사용 재시작 요구"}, 0);
            break;
        case 5:
        case 7:
            add({"6|검사용 업데이트 완료 · 실제 설치 없음"}, 0);
            break;
        case 6:
        case 9:
            add({"-4|driver_install_required", "-1|검사용 자동 업데이트 중단 · 드라이버 변경 필요 · 실제 설치 없음"}, 1);
            break;
        case 8:
            add({"-1|검사용 업데이트 실패 · 이전 버전 유지 · 실제 설치 없음"}, 1);
            break;
        case 11:
            add({}, 3);
            break;
        default:
            break;
    }
    return fixture;
}

SelfTestFixture selfTestRecoveryFixture() { return {{"6|검사용 복구 완료 · 실제 설치 없음"}, 0}; }

std::u16string selfTestFixtureCommand(int selfTestId, std::u16string_view pipeName, bool recovery) {
    std::u16string text = u"-NoProfile -NonInteractive -Command \"$p=New-Object IO.Pipes.NamedPipeClientStream('.', '";
    text += pipeName;
    text += u"', [IO.Pipes.PipeDirection]::Out);$p.Connect(5000);$w=New-Object "
            u"IO.StreamWriter($p,[Text.UTF8Encoding]::new($false));$w.AutoFlush=$true;";
    const SelfTestFixture fixture = recovery ? selfTestRecoveryFixture() : selfTestFixture(selfTestId);
    for (const std::string& line : fixture.lines) text += u"$w.WriteLine('" + toWide(line) + u"');";
    if (recovery) {
        text += u"$w.Dispose();$p.Dispose()";
    } else {
        text += u"$w.Dispose();$p.Dispose();exit " + wideDecimal(static_cast<std::int32_t>(fixture.exitCode));
    }
    text += u"\"";
    return text;
}

bool selfTestExpectationHolds(int selfTestId, const SetupViewState& s, const SelfTestFacts& facts) {
    const bool completed = s.phase == SetupPhase::Completed;
    const bool failedPhase = s.phase == SetupPhase::Failed;
    const auto has = [&](std::u16string_view part) { return s.statusText.find(part) != std::u16string::npos; };
    switch (selfTestId) {
        case 1:
            return s.recordCount == 3 && s.step == 6;
        case 2:
            return s.recordCount == 3 && s.step == 3 && s.failed && failedPhase;
        case 3:
            return s.recordCount == 5 && s.step == 6 && s.attention && !s.failed && completed &&
                   s.attentionText.find(u"fixture_only") != std::u16string::npos;
        case 4:
            return s.recordCount == 4 && s.step == 6 && !s.failed && completed && s.restartRequired;
        case 5:
            return s.recordCount == 3 && s.step == 6 && !s.failed && completed && facts.autoCloseNoted &&
                   facts.installConfirmations == 0 && s.blockerCode.empty();
        case 6:
            return s.recordCount == 4 && s.step == 3 && s.failed && failedPhase &&
                   s.blockerCode == u"driver_install_required" && s.updateMode && facts.installConfirmations == 0 &&
                   !facts.autoCloseNoted;
        case 11:
            return s.recordCount == 2 && s.step == 3 && !s.failed && failedPhase && s.recoveryTried &&
                   !s.recoveryRunning && has(u"멈춘 단계: 4/6") && has(u"보안 프로그램") &&
                   has(u"자동 복구: 검사용 복구 완료");
        default:
            return false;
    }
}

bool checkDiagnosticsFormat() {
    const auto has = [](std::u16string_view text, std::u16string_view part) {
        return text.find(part) != std::u16string_view::npos;
    };
    const std::u16string first =
        diagnosticsText(u"0.0.0", 4, false, true, u"서비스 준비 완료", u"드라이버 확인 필요 · code_fixture");
    const std::u16string second = diagnosticsText(u"0.0.0", 99, true, false, u"검사용 오류\r\n한글 설명", u"");
    const std::u16string longText = std::u16string(5000, u'a') + u"\u0001";
    return has(first, u"완료 단계: 4 / 6") && has(first, u"서비스 준비 완료") && has(first, u"code_fixture") &&
           has(second, u"완료 단계: 6 / 6") && has(second, u"검사용 오류\r\n한글 설명") &&
           sanitizeDisplayText(longText).size() <= 4097 && sanitizeDisplayText(u"a\u0001b") == u"a b";
}

void applyPreview(int previewId, SetupViewState& s) {
    s.preview = true;
    switch (previewId) {
        case 1:
            s.phase = SetupPhase::Running;
            s.step = 3;
            s.statusText = u"서버 등록 정보 보존 완료 · 가상 화면을 준비하고 있어요.";
            break;
        case 2:
            s.phase = SetupPhase::Completed;
            s.step = 6;
            break;
        case 3:
            s.phase = SetupPhase::Failed;
            s.exitCode = 1;
            s.statusText =
                u"설치 대상 파일을 다른 프로그램이 쓰고 있어요.\r\n열려 있는 Zorvane 설정 창을 닫은 뒤 다시 시도하세요.\r\n기존 "
                u"등록 정보는 그대로예요.";
            break;
        case 5:
            s.phase = SetupPhase::Completed;
            s.step = 6;
            s.attention = true;
            s.attentionText =
                u"가상 화면 구성은 보류됐어요. 확인 코드: viewport_recovery_required.\r\nWindows 서비스를 설치했고 기존 VM "
                u"등록은 그대로예요.";
            s.statusText =
                u"설치 완료 · Host 서비스 실행 중 · 가상 화면 확인 필요\r\n가상 화면은 Proxmox 콘솔에서 Host 설정을 열어 "
                u"확인하세요.";
            break;
        case 6:
        case 7:
            s.phase = SetupPhase::Completed;
            s.step = 6;
            s.restartRequired = true;
            s.statusText =
                u"Host 서비스 설치를 마쳤어요. 가상 화면 드라이버가 Windows 재시작을 요청했어요.\r\n지금 재시작하거나 작업을 "
                u"마친 뒤 직접 재시작할 수 있어요.";
            break;
        default:
            s.phase = SetupPhase::Ready;
            break;
    }
}

}  // namespace host::setup
