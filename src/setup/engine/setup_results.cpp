/*
 * Turns the state of an install script run into the codes and JSON that may leave the program.
 * Free text from the script is first reduced to ASCII and matched against fixed lists, so a path
 * or a message ends up as a general code. The result JSON and the failure diagnostic are both
 * built from what the progress summary gathered, so they are made once the script's lines have
 * been applied. The functions share no changing state.
 */
#include "setup/engine/setup_results.h"

#include "foundation/platform/product_version.h"
#include "foundation/text/text.h"
#include "update/update_state.h"

namespace host::setup {
namespace {

// The leading empty entry, here and in kCodes, is what lets an empty text pass.
constexpr std::string_view kOutcomes[] = {"", "ready", "completed", "failed", "blocked"};
constexpr std::string_view kCodes[] = {"",
                                       "install_failed",
                                       "rollback_failed",
                                       "installer_missing",
                                       "progress_channel_failed",
                                       "installer_start_failed",
                                       "package_version_mismatch",
                                       "app_launch_failed",
                                       "existing_install_required",
                                       "certificate_trust_required",
                                       "driver_install_required",
                                       "update_not_newer"};

// The list's length is deduced, so entries can be added without a count to keep in step. The
// comparison is exact, case included.
template <std::size_t N>
bool among(std::string_view value, const std::string_view (&list)[N]) {
    for (const std::string_view item : list) {
        if (item == value) return true;
    }
    return false;
}

// Only ASCII codes can be on any list; anything else compares as no code at all.
std::string asciiOf(std::u16string_view text) {
    std::string out;
    for (const char16_t c : text) {
        // "\x01" lies outside the accepted range and so equals no code. An empty text would not
        // do, since isHandoffCode() accepts it.
        if (c < 32 || c > 126) return "\x01";
        out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace

bool isHandoffOutcome(std::string_view text) { return among(text, kOutcomes); }
bool isHandoffCode(std::string_view text) { return among(text, kCodes); }

// "installer_missing" gives "stage_failed" under protocol 2 and "install_failed" without it. Each
// protocol 2 group also lists its own result, so a code already translated stays the same.
std::string normalizeResultCode(std::u16string_view failureCode, bool resultProtocol2) {
    const std::string code = asciiOf(failureCode);
    if (isAttentionFailureCode(code)) return code;
    if (resultProtocol2) {
        if (code == "update_not_newer" || code == "not_newer") return "not_newer";
        if (code == "installer_missing" || code == "stage_failed") return "stage_failed";
        if (code == "progress_channel_failed" || code == "installer_start_failed" || code == "launch_failed")
            return "launch_failed";
    }
    return "install_failed";
}

// The caller's succeeded decides the outcome; summary.failed is not read.
std::string buildResultJson(const ProgressSummary& summary, bool succeeded, bool resultProtocol2) {
    InstallResult result;
    result.outcomeCompleted = succeeded;
    result.rebootRequired = summary.rebootRequired;
    result.attention = summary.attention;
    result.version = std::string(kProductVersion);
    if (succeeded) {
        result.code = summary.attention ? "display_attention" : "";
    } else {
        result.code = normalizeResultCode(summary.blockerCode, resultProtocol2);
    }
    return installResultJson(result, summary.step);
}

// The text is joined without JSON escaping. That works because the checks first limit the phase to
// known names and the version to digits and dots, and the rest are numbers and fixed words.
std::string buildFailureDiagnosticJson(const FailureDiagnostic& diagnostic, std::string_view version,
                                       std::int32_t step, std::optional<std::uint32_t> childExitCode) {
    if (!isKnownPhase(diagnostic.phase) && diagnostic.phase != "unknown") return {};
    if (version.empty() || version.find_first_not_of("0123456789.") != std::string_view::npos) return {};
    // The cast covers both ends: -1 becomes 4294967295 and is refused like 7.
    if (static_cast<std::uint32_t>(step) > 6) return {};
    std::string text = "{\"schema\":1,\"kind\":\"host-install-failure\",\"version\":\"";
    text += version;
    text += "\",\"phase\":\"" + diagnostic.phase + "\",\"completed\":" + std::to_string(step);
    // null means that no exit code is known, which differs from an exit code of 0.
    text += ",\"childExitCode\":" + (childExitCode ? std::to_string(*childExitCode) : std::string("null"));
    text += std::string(",\"errorObserved\":") + (diagnostic.errorObserved ? "true" : "false");
    text += ",\"hresult\":" + std::to_string(diagnostic.hresult) + ",\"win32\":" + std::to_string(diagnostic.win32) + "}";
    return text;
}

std::string failureResultCode(std::u16string_view blockerCode, std::u16string_view failureCode,
                              std::u16string_view statusText) {
    const std::string failure = asciiOf(failureCode);
    // The empty check is needed because isHandoffCode("") is true; without it the blocker and the
    // status text would not be looked at.
    if (!failure.empty() && isHandoffCode(failure)) return failure;
    if (isAttentionFailureCode(blockerCode)) return asciiOf(blockerCode);
    if (statusText.find(u"Existing-service restoration: False") != std::u16string_view::npos) return "rollback_failed";
    return "install_failed";
}

}  // namespace host::setup
