// What a run of the install script leaves behind: the result file the host's updater reads
// (its format is the updater's, update/update_state.h), the failure diagnostic, and the codes
// that may leave the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "setup/engine/setup_progress.h"

namespace host::setup {

// The status codes a hand-off record and a result may carry; the empty text passes both.
bool isHandoffOutcome(std::string_view text);
bool isHandoffCode(std::string_view text);

// One of the result file's failure codes: an attention code unchanged; under protocol 2 the
// host's "not_newer", "stage_failed" and "launch_failed" for their setup codes; everything else
// (a path or a message included) "install_failed".
std::string normalizeResultCode(std::u16string_view failureCode, bool resultProtocol2);
std::string buildResultJson(const ProgressSummary& summary, bool succeeded, bool resultProtocol2);

// One line of JSON; empty when the phase, the version or the step is out of form.
std::string buildFailureDiagnosticJson(const FailureDiagnostic& diagnostic, std::string_view version,
                                       std::int32_t step, std::optional<std::uint32_t> childExitCode);

// The code a failed seamless update reports: a known status code, else the blocker, else
// "rollback_failed" when the script says the old service was not restored, else
// "install_failed".
std::string failureResultCode(std::u16string_view blockerCode, std::u16string_view failureCode,
                              std::u16string_view statusText);

}  // namespace host::setup
