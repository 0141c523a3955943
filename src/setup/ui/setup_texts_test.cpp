// The setup window's outcome texts: result rows, headings, details and diagnostics.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "foundation/platform/build_dirs_testing.h"
#include "foundation/text/text.h"
#include "setup/ui/setup_texts.h"

namespace host::setup {
namespace {

std::string narrow(std::u16string_view text) { return toUtf8(text); }

// The failure rows as written in testdata/failure_rows.txt, by case name.
std::map<std::string, std::vector<std::string>> goldenRows() {
    std::ifstream in(std::string(ZORVANE_SOURCE_DIR) + "/src/setup/ui/testdata/failure_rows.txt", std::ios::binary);
    std::map<std::string, std::vector<std::string>> cases;
    std::string current;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("case ", 0) == 0) {
            current = line.substr(5);
            cases[current];
        } else {
            cases[current].push_back(line);
        }
    }
    return cases;
}

TEST(SetupTexts, FailureRowsMatchTheGoldenFile) {
    struct Case {
        std::string name;
        std::u16string status;
        bool blockedUpdate;
    };
    const Case cases[] = {
        {"english message restored", u"Host installation failed: Access denied Existing-service restoration: True.", false},
        {"english message not restored", u"Host installation failed: Access denied Existing-service restoration: False.",
         false},
        {"blocked update with display and restart notes",
         u"Host installation failed: Driver {x}  missing Existing-service restoration: False. Native-display "
         u"restoration: False. Windows 재시작 필요",
         true},
        {"hangul message",
         u"Host installation failed: 파일을 쓸 수 없어요. 다른 프로그램이 사용 중이에요. Existing-service restoration: True",
         false},
        {"marker with too little after it", u"Host installation failed: x Existing-service restoration: Tr", false},
        {"free text",
         u"설치 대상 파일을 다른 프로그램이 쓰고 있어요.\r\n열려 있는 Zorvane 설정 창을 닫은 뒤 다시 시도하세요.\r\n기존 등록 "
         u"정보는 그대로예요.",
         false},
    };
    const auto golden = goldenRows();
    ASSERT_EQ(golden.size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupViewState state;
        state.phase = SetupPhase::Failed;
        state.statusText = c.status;
        if (c.blockedUpdate) {
            state.updateMode = true;
            state.blockerCode = u"driver_install_required";
        }
        std::vector<std::string> rows;
        for (const ResultRow& row : resultRows(state)) {
            rows.push_back(std::to_string(row.kind) + "|" + narrow(row.title) + "|" + narrow(row.detail));
        }
        ASSERT_TRUE(golden.count(c.name));
        EXPECT_EQ(rows, golden.at(c.name));
    }
}

TEST(SetupTexts, ResultRowSplitsAtTheFirstSeparator) {
    struct Case {
        std::u16string sentence, title, detail;
    };
    const Case cases[] = {
        {u"가상 화면 확인 필요 · 검사용 진단코드 fixture_only", u"가상 화면 확인 필요", u"검사용 진단코드 fixture_only"},
        {u"First part. Second · part.", u"First part", u"Second · part."},
        {u"Only one sentence.", u"Only one sentence", u""},
        // " · " beyond unit 24 does not split; the full stop does.
        {u"abcdefghijklmnopqrstuvwxyz · late. rest", u"abcdefghijklmnopqrstuvwxyz · late", u"rest"},
        {u"a{hidden} · b", u"a", u"b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.sentence));
        const ResultRow row = makeResultRow(1, c.sentence);
        EXPECT_EQ(row.title, c.title);
        EXPECT_EQ(row.detail, c.detail);
    }
}

TEST(SetupTexts, EndedWithoutResultTextNamesTheStoppedStep) {
    const std::u16string text = installerEndedWithoutResultText(false, 3);
    EXPECT_EQ(text,
              u"설치 프로그램이 결과를 남기지 않고 끝나서 설치를 마치지 못했어요.\r\n멈춘 단계: 4/6 · 가상 화면 상태 확인\r\n보안 "
              u"프로그램이 설치 과정을 중단했을 수 있어요. 보안 프로그램의 차단 기록을 확인해 보세요.");
    EXPECT_NE(installerEndedWithoutResultText(false, 9).find(u"멈춘 단계: 6/6 · 바로가기·설정 앱 준비"), std::u16string::npos);
    EXPECT_NE(installerEndedWithoutResultText(true, -4).find(u"1/6 · 설치 파일·대상 경로 확인"), std::u16string::npos);
    EXPECT_NE(installerEndedWithoutResultText(true, 1).find(u"이전 버전 폴더"), std::u16string::npos);

    SetupViewState state;
    state.phase = SetupPhase::Failed;
    state.step = 3;
    state.savedFailureText = installerEndedWithoutResultText(false, 3);
    state.statusText = state.savedFailureText + u"\r\n자동 복구: 검사용 복구 완료 설치 EXE로 다시 시도할 수 있어요.";
    state.recoveryResult = 1;
    state.recoveryMessage = u"검사용  복구\r\n완료";
    state.recoveryAttentionText = u"드라이버 확인 · 필요";
    const std::vector<ResultRow> rows = resultRows(state);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].detail, u"4/6단계 ‘가상 화면 상태 확인’에서 멈췄어요. 보안 프로그램이 중단했을 수 있으니 차단 기록을 확인해 보세요.");
    EXPECT_EQ(rows[1].kind, 0);
    EXPECT_EQ(rows[1].detail, u"검사용 복구 완료 설치 EXE로 다시 시도할 수 있어요.");
    EXPECT_EQ(rows[2].title, u"드라이버 확인");
    state.recoveryResult = 3;
    EXPECT_EQ(resultRows(state)[1].title, u"자동 복구를 시작하지 못했어요");
    EXPECT_EQ(resultRows(state)[1].detail, u"설치 EXE를 다시 실행하면 중단된 설치를 먼저 되돌린 뒤 다시 설치해요.");
}

TEST(SetupTexts, HeadingsAndCompletionRowsByState) {
    struct Case {
        const char* name;
        SetupViewState state;
        int kind;
        std::u16string subtitle;
        std::size_t rows;
    };
    SetupViewState base;
    base.phase = SetupPhase::Completed;
    base.step = 6;
    auto with = [&](auto change) {
        SetupViewState s = base;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"nothing to report", base, 0, u"Host 설정에서 서버 연결을 확인하세요.", 0},
        {"restart required", with([](SetupViewState& s) { s.restartRequired = true; }), 1,
         u"작업을 저장한 뒤 Windows를 다시 시작하세요.", 1},
        {"restart requested",
         with([](SetupViewState& s) {
             s.restartRequired = true;
             s.restartRequested = true;
             s.restartStatusText = u"Windows에 재시작을 요청했어요\r\n보류될 수 있어요.";
         }),
         0, u"Windows가 재시작을 진행해요. 이 창은 닫아도 돼요.", 1},
        {"display attention",
         with([](SetupViewState& s) {
             s.attention = true;
             s.attentionText = u"가상 모니터 점검 · 필요 Host 서비스와 설정 앱 설치는 계속해요.";
         }),
         1, u"Host 설정에서 가상 화면 상태를 확인하세요.", 1},
        {"other attention",
         with([](SetupViewState& s) {
             s.attention = true;
             s.attentionText = u"확인 필요";
         }),
         1, u"아래 안내를 확인하세요.", 1},
        {"settings launch failed", with([](SetupViewState& s) { s.settingsLaunchFailed = true; }), 1,
         u"바탕 화면의 Zorvane Host 설정을 직접 열어 주세요.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ResultRow> rows = resultRows(c.state);
        const ResultHeading heading = resultHeading(c.state, rows);
        EXPECT_EQ(heading.kind, c.kind);
        EXPECT_EQ(heading.title, u"설치를 마쳤어요");
        EXPECT_EQ(heading.subtitle, c.subtitle);
        EXPECT_EQ(rows.size(), c.rows);
    }
    SetupViewState attention = cases[3].state;
    EXPECT_EQ(resultRows(attention)[0].title, u"가상 모니터 점검");
    EXPECT_EQ(resultRows(attention)[0].detail, u"필요");
    SetupViewState requested = cases[2].state;
    EXPECT_EQ(resultRows(requested)[0].detail, u"보류될 수 있어요.");

    SetupViewState blocked;
    blocked.phase = SetupPhase::Failed;
    blocked.updateMode = true;
    blocked.blockerCode = u"driver_install_required";
    const ResultHeading stopped = resultHeading(blocked, resultRows(blocked));
    EXPECT_EQ(stopped.title, u"자동 업데이트를 멈췄어요");
    EXPECT_TRUE(stopped.emphasised);
    EXPECT_EQ(resultTint(resultRows(blocked)), 0x282114u);
}

TEST(SetupTexts, DetailsOnlyWhenTheBodySaysMore) {
    SetupViewState state;
    state.phase = SetupPhase::Completed;
    state.step = 6;
    EXPECT_EQ(bodyText(state), u"Host 서비스를 준비했어요. Host 설정에서 서버 연결과 가상 화면 상태를 확인하세요.");
    EXPECT_FALSE(hasExtraDetails(state));  // no rows

    SetupViewState failed;
    failed.phase = SetupPhase::Failed;
    failed.statusText = u"첫 문장 · 자세한 설명";
    // The rows say the same, differing only in separators and line breaks.
    EXPECT_FALSE(hasExtraDetails(failed));
    EXPECT_EQ(detailsText(failed), u"첫 문장\r\n자세한 설명");
    failed.statusText = u"Host installation failed: Access denied Existing-service restoration: True. more words";
    EXPECT_TRUE(hasExtraDetails(failed));
    failed.detailsOpen = true;
    EXPECT_EQ(detailsText(failed), failed.statusText);
}

TEST(SetupTexts, DiagnosticsSummary) {
    EXPECT_EQ(diagnosticsText(u"0.0.0", 99, true, false, u"검사용 오류\r\n한글 설명", u""),
              u"Zorvane Host 0.0.0\r\n완료 단계: 6 / 6\r\n설치 결과: 실패\r\n\r\n검사용 오류\r\n한글 설명");
    EXPECT_EQ(diagnosticsText(u"1.0.0", 4, false, true, u"same", u"same"),
              u"Zorvane Host 1.0.0\r\n완료 단계: 4 / 6\r\n설치 결과: Host 설치 완료 · 추가 확인 필요\r\n\r\nsame");
    EXPECT_EQ(diagnosticsText(u"1.0.0", -2, false, true, u"", u"a\u0001b"),
              u"Zorvane Host 1.0.0\r\n완료 단계: 0 / 6\r\n설치 결과: Host 설치 완료 · 추가 확인 필요\r\n\r\n추가 확인:\r\na b");
    SetupViewState state;
    state.phase = SetupPhase::Completed;
    state.step = 6;
    state.restartRequired = true;
    EXPECT_EQ(copiedDiagnosticsText(state),
              u"Zorvane Host 1.0.0\r\n완료 단계: 6 / 6\r\n설치 결과: 완료\r\nWindows 재시작 요구: 있음\r\n재시작 요청 수락: 아니요");
}

}  // namespace
}  // namespace host::setup
