// Every outcome text of the setup window: the result heading, the result rows built from the
// script's texts, the details and the diagnostics summary, and the texts of an installer that
// ended without a result. Computed anew from the state on each use; pure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "setup/ui/setup_state.h"

namespace host::setup {

// Names of the six steps, index = step - 1.
extern const std::array<std::u16string_view, 6> kStageNames;
// The stage names of the variant of installerEndedWithoutResultText.
extern const std::array<std::u16string_view, 6> kVariantStageNames;

struct ResultRow {
    int kind = 0;  // 0 ok, 1 warning, 2 error
    std::u16string title;
    std::u16string detail;
};

struct ResultHeading {
    int kind = 0;
    std::u16string title;
    std::u16string subtitle;
    bool emphasised = false;
};

// Splits one sentence (condensed first) into a title and a detail at its first " · " or ". ".
ResultRow makeResultRow(int kind, std::u16string_view sentence);

std::vector<ResultRow> completionRows(const SetupViewState& state);
std::vector<ResultRow> failureRows(const SetupViewState& state, int kind);
std::vector<ResultRow> endedWithoutResultRows(const SetupViewState& state);
// The rows of the current phase: none outside Completed and Failed.
std::vector<ResultRow> resultRows(const SetupViewState& state);
bool hasResultRows(const SetupViewState& state);
ResultHeading resultHeading(const SetupViewState& state, const std::vector<ResultRow>& rows);

// Colour (0x00RRGGBB) behind the result panel and the details box: the worst row's tint.
std::uint32_t resultTint(const std::vector<ResultRow>& rows);

std::u16string installerEndedWithoutResultText(bool variant, int step);

std::u16string completionBody(const SetupViewState& state);
std::u16string bodyText(const SetupViewState& state);
std::u16string joinedRowsText(const std::vector<ResultRow>& rows);
// True when the body says more than the rows (compared loosely).
bool hasExtraDetails(const SetupViewState& state);
std::u16string detailsText(const SetupViewState& state);

std::u16string diagnosticsText(std::u16string_view version, int step, bool failed, bool attention,
                               std::u16string_view lastText, std::u16string_view attentionText);
// What the copy button puts on the clipboard.
std::u16string copiedDiagnosticsText(const SetupViewState& state);

// Completed, clean, at step 6 and asking for a restart nobody has answered yet.
bool isRestartPrompt(const SetupViewState& state);

}  // namespace host::setup
