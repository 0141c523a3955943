#include "setup/ui/setup_texts.h"

#include <algorithm>

#include "foundation/platform/product_version.h"
#include "setup/ui/setup_text.h"

namespace host::setup {

const std::array<std::u16string_view, 6> kStageNames = {
    u"설치 파일·기존 Host 확인", u"프로그램 파일 배치",   u"기존 서버 등록 보존",
    u"가상 화면 상태 확인",      u"서비스 시작·실행 확인", u"바로가기·설정 앱 준비",
};

const std::array<std::u16string_view, 6> kVariantStageNames = {
    u"설치 파일·대상 경로 확인", u"프로그램 파일 배치",    u"설치 정보 확인",
    u"바로가기 생성",            u"설치 파일 무결성 확인", u"클라이언트 준비",
};

namespace {

constexpr std::u16string_view kFailurePrefix = u"Host installation failed: ";
constexpr std::u16string_view kRestorationMarker = u" Existing-service restoration: ";

std::u16string decimal(long long value) {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

bool contains(std::u16string_view text, std::u16string_view part) {
    return text.find(part) != std::u16string_view::npos;
}

bool startsWith(std::u16string_view text, std::u16string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

void removeFirst(std::u16string& text, std::u16string_view part) {
    const std::size_t at = text.find(part);
    if (at != std::u16string::npos) text.erase(at, part.size());
}

bool hasHangulSyllable(std::u16string_view text) {
    return std::any_of(text.begin(), text.end(), [](char16_t c) { return c >= 0xAC00 && c <= 0xD7A3; });
}

std::u16string_view finishedTitle(const SetupViewState& state) {
    return state.updateMode ? u"업데이트를 마쳤어요" : u"설치를 마쳤어요";
}

}  // namespace

ResultRow makeResultRow(int kind, std::u16string_view sentence) {
    const std::u16string text = condenseMessage(sentence);
    ResultRow row;
    row.kind = kind;
    const std::size_t stop = text.find(u". ");
    const std::size_t dot = text.find(u" \u00B7 ");
    if (text.size() > 2 && dot != std::u16string::npos && dot < 25 && (stop == std::u16string::npos || dot < stop)) {
        row.title = text.substr(0, dot);
        row.detail = trimSpacesAndLineBreaks(std::u16string_view(text).substr(dot + 3));
    } else if (stop != std::u16string::npos) {
        row.title = text.substr(0, stop);
        row.detail = trimSpacesAndLineBreaks(std::u16string_view(text).substr(stop + 1));
    } else {
        row.title = text;
        if (!row.title.empty() && row.title.back() == u'.') row.title.pop_back();
    }
    return row;
}

std::vector<ResultRow> completionRows(const SetupViewState& state) {
    std::vector<ResultRow> rows;
    if (!state.restartStatusText.empty()) {
        std::vector<std::u16string> lines;
        std::size_t start = 0;
        while (true) {
            const std::size_t end = state.restartStatusText.find(u"\r\n", start);
            lines.push_back(state.restartStatusText.substr(start, end == std::u16string::npos ? end : end - start));
            if (end == std::u16string::npos) break;
            start = end + 2;
        }
        rows.push_back({state.restartRequested ? 0 : 1, lines[0], lines.size() > 1 ? lines[1] : u""});
        for (std::size_t i = 2; i < lines.size(); ++i) rows.push_back(makeResultRow(1, lines[i]));
    } else if (state.restartRequired) {
        rows.push_back({1, u"설치 구성 요소가 Windows 재시작을 요청했어요",
                        u"‘지금 재시작’을 누르거나 나중에 직접 재시작하세요. 자동으로 재시작하지 않아요."});
    }
    if (state.attention && !state.attentionText.empty()) {
        std::u16string text = condenseMessage(state.attentionText);
        removeFirst(text, u" Host 서비스와 설정 앱 설치는 계속해요.");
        removeFirst(text, u" 호스트 서비스와 설정 앱 설치는 계속해요.");
        rows.push_back(makeResultRow(1, text));
    }
    if (state.settingsLaunchFailed) {
        rows.push_back({1, u"새 버전을 자동으로 열지 못했어요", u"업데이트한 파일은 설치를 마쳤어요."});
    }
    return rows;
}

std::vector<ResultRow> failureRows(const SetupViewState& state, int kind) {
    const std::u16string text = sanitizeDisplayText(state.statusText);
    const std::size_t marker = text.find(kRestorationMarker);
    if (!startsWith(text, kFailurePrefix) || marker == std::u16string::npos) return {makeResultRow(kind, text)};
    std::vector<ResultRow> rows;
    // The prefix may itself contain the marker's text only after its own end.
    const std::u16string message =
        marker >= kFailurePrefix.size() ? text.substr(kFailurePrefix.size(), marker - kFailurePrefix.size()) : u"";
    if (hasHangulSyllable(message)) {
        rows.push_back(makeResultRow(kind, message));
    } else {
        rows.push_back({kind, state.updateMode ? u"업데이트 중 오류가 났어요" : u"설치 중 오류가 났어요",
                        condenseMessage(message)});
    }
    const std::u16string_view after = std::u16string_view(text).substr(marker + kRestorationMarker.size());
    if (after.substr(0, 4) == u"True") {
        rows.push_back({0, u"기존 Host로 되돌렸어요", u"서비스와 서버 등록은 설치 전 그대로예요."});
    } else {
        rows.push_back({2, u"기존 Host 복구를 확인하지 못했어요", u"Host 설정에서 서비스 상태를 확인한 뒤 다시 시도하세요."});
    }
    const std::u16string_view fromMarker = std::u16string_view(text).substr(marker);
    if (contains(fromMarker, u"Native-display restoration: False")) {
        rows.push_back({1, u"가상 화면 선택 복구를 확인하지 못했어요",
                        u"다시 시도하기 전에 Host 설정에서 가상 화면 장치를 확인하세요."});
    }
    if (contains(fromMarker, u"Windows 재시작 필요")) {
        rows.push_back({1, u"Windows 재시작 필요",
                        u"작업을 저장한 뒤 직접 재시작하고 가상 화면 상태를 확인하세요. 자동으로 재시작하지 않아요."});
    }
    return rows;
}

std::vector<ResultRow> endedWithoutResultRows(const SetupViewState& state) {
    const int s = std::clamp(state.step, 0, 5);
    std::vector<ResultRow> rows;
    rows.push_back({2, u"설치 프로그램이 결과 없이 끝났어요",
                    decimal(s + 1) + u"/6단계 ‘" + std::u16string(kStageNames[s]) +
                        u"’에서 멈췄어요. 보안 프로그램이 중단했을 수 있으니 차단 기록을 확인해 보세요."});
    const std::u16string message = condenseMessage(state.recoveryMessage);
    if (state.recoveryResult == 1) {
        rows.push_back({0, u"자동 복구를 마쳤어요", message + u" 설치 EXE로 다시 시도할 수 있어요."});
    } else {
        std::u16string detail;
        if (!message.empty() && state.recoveryResult != 3) detail = message + u" ";
        detail += u"설치 EXE를 다시 실행하면 중단된 설치를 먼저 되돌린 뒤 다시 설치해요.";
        rows.push_back({2, state.recoveryResult == 3 ? u"자동 복구를 시작하지 못했어요" : u"자동 복구를 마치지 못했어요",
                        std::move(detail)});
    }
    if (!state.recoveryAttentionText.empty()) rows.push_back(makeResultRow(1, state.recoveryAttentionText));
    return rows;
}

std::vector<ResultRow> resultRows(const SetupViewState& state) {
    if (state.phase == SetupPhase::Completed) return completionRows(state);
    if (state.phase != SetupPhase::Failed) return {};
    if (!state.savedFailureText.empty() && startsWith(state.statusText, state.savedFailureText)) {
        return endedWithoutResultRows(state);
    }
    return failureRows(state, state.updateMode && !state.blockerCode.empty() ? 1 : 2);
}

bool hasResultRows(const SetupViewState& state) {
    if (state.phase == SetupPhase::Failed) return true;
    return state.phase == SetupPhase::Completed && !completionRows(state).empty();
}

ResultHeading resultHeading(const SetupViewState& state, const std::vector<ResultRow>& rows) {
    if (state.phase == SetupPhase::Failed) {
        if (state.updateMode && !state.blockerCode.empty()) {
            return {1, u"자동 업데이트를 멈췄어요", u"‘직접 설치로 계속’을 누르면 내용을 확인한 뒤 설치해요.", true};
        }
        return {2, state.updateMode ? u"업데이트하지 못했어요" : u"설치하지 못했어요",
                u"아래 내용을 확인한 뒤 다시 시도하세요.", false};
    }
    const std::u16string title(finishedTitle(state));
    if (state.restartRequested) return {0, title, u"Windows가 재시작을 진행해요. 이 창은 닫아도 돼요.", false};
    if (!state.restartStatusText.empty()) return {1, title, u"다시 시도하거나 Windows에서 직접 재시작하세요.", true};
    if (state.restartRequired) return {1, title, u"작업을 저장한 뒤 Windows를 다시 시작하세요.", true};
    if (state.attention) {
        const std::u16string_view a = state.attentionText;
        const bool display = contains(a, u"가상 화면") || contains(a, u"가상 모니터") || contains(a, u"드라이버");
        return {1, title, display ? u"Host 설정에서 가상 화면 상태를 확인하세요." : u"아래 안내를 확인하세요.", true};
    }
    if (state.settingsLaunchFailed) return {1, title, u"바탕 화면의 Zorvane Host 설정을 직접 열어 주세요.", true};
    if (rows.empty()) return {0, title, u"Host 설정에서 서버 연결을 확인하세요.", false};
    return {1, title, u"아래 안내를 확인하세요.", true};
}

std::uint32_t resultTint(const std::vector<ResultRow>& rows) {
    const auto any = [&](int kind) {
        return std::any_of(rows.begin(), rows.end(), [kind](const ResultRow& r) { return r.kind == kind; });
    };
    if (any(2)) return 0x2A1618;
    if (any(1)) return 0x282114;
    return 0x132620;
}

std::u16string installerEndedWithoutResultText(bool variant, int step) {
    const int s = std::clamp(step, 0, 5);
    std::u16string text = u"설치 프로그램이 결과를 남기지 않고 끝나서 설치를 마치지 못했어요.\r\n멈춘 단계: ";
    text += decimal(s + 1) + u"/6 · ";
    text += variant ? kVariantStageNames[s] : kStageNames[s];
    text += u"\r\n보안 프로그램이 설치 과정을 중단했을 수 있어요. 보안 프로그램의 차단 기록을 확인해 보세요.";
    if (variant) text += u"\r\n이전 버전 폴더는 그대로 남아 있어요. 설치 EXE로 다시 시도하세요.";
    return text;
}

std::u16string completionBody(const SetupViewState& state) {
    std::u16string body;
    if (!state.restartStatusText.empty()) body += state.restartStatusText + u"\r\n\r\n";
    if (state.restartRequired && !state.restartRequested) {
        body += u"Windows 재시작이 필요해요. 작업을 저장한 뒤 ‘지금 재시작’을 누르거나 ‘나중에’를 누르고 직접 재시작하세요.\r\n\r\n";
    }
    if (state.attention) body += u"추가 확인:\r\n" + state.attentionText + u"\r\n\r\n";
    if (!body.empty() && !state.statusText.empty()) body += u"설치 결과:\r\n";
    body += state.statusText;
    if (body.empty()) body = u"Host 서비스를 준비했어요. Host 설정에서 서버 연결과 가상 화면 상태를 확인하세요.";
    return body;
}

std::u16string bodyText(const SetupViewState& state) {
    return sanitizeDisplayText(state.phase == SetupPhase::Completed ? completionBody(state) : state.statusText);
}

std::u16string joinedRowsText(const std::vector<ResultRow>& rows) {
    std::u16string text;
    for (const ResultRow& row : rows) {
        if (!text.empty()) text += u"\r\n\r\n";
        text += row.title;
        if (!row.detail.empty()) text += u"\r\n" + row.detail;
    }
    return text;
}

bool hasExtraDetails(const SetupViewState& state) {
    if (state.phase != SetupPhase::Completed && state.phase != SetupPhase::Failed) return false;
    const std::vector<ResultRow> rows = resultRows(state);
    const std::u16string body = bodyText(state);
    if (rows.empty() || body.empty()) return false;
    return compactForComparison(joinedRowsText(rows)) != compactForComparison(body);
}

std::u16string detailsText(const SetupViewState& state) {
    if (state.detailsOpen && hasExtraDetails(state)) return bodyText(state);
    return joinedRowsText(resultRows(state));
}

std::u16string diagnosticsText(std::u16string_view version, int step, bool failed, bool attention,
                               std::u16string_view lastText, std::u16string_view attentionText) {
    std::u16string text = u"Zorvane Host " + std::u16string(version) + u"\r\n완료 단계: " +
                          decimal(std::clamp(step, 0, 6)) + u" / 6\r\n설치 결과: ";
    text += failed ? u"실패" : attention ? u"Host 설치 완료 · 추가 확인 필요" : u"완료";
    if (!lastText.empty()) text += u"\r\n\r\n" + sanitizeDisplayText(lastText);
    if (attention && !attentionText.empty() && attentionText != lastText) {
        text += u"\r\n\r\n추가 확인:\r\n" + sanitizeDisplayText(attentionText);
    }
    return text;
}

std::u16string copiedDiagnosticsText(const SetupViewState& state) {
    std::u16string text = diagnosticsText(std::u16string(kProductVersion.begin(), kProductVersion.end()), state.step, state.phase == SetupPhase::Failed, state.attention,
                                          state.statusText, state.attentionText);
    text += u"\r\nWindows 재시작 요구: ";
    text += state.restartRequired ? u"있음" : u"없음";
    text += u"\r\n재시작 요청 수락: ";
    text += state.restartRequested ? u"예" : u"아니요";
    return text;
}

bool isRestartPrompt(const SetupViewState& state) {
    return state.phase == SetupPhase::Completed && state.exitCode == 0 && !state.failed && state.step == 6 &&
           state.restartRequired && !state.restartRequested && !state.restartInProgress &&
           !state.privilegeRestoreFailed;
}

}  // namespace host::setup
