// What the updater keeps across the installer's restart of the service, and how it reads the
// outcome: the pending update saved in host-update.json, the status derived from it, the
// setup program's result.json, and the table of update codes.
//
// host-update.json (private folder of the host data directory, 1 to 4096 bytes, written
// through a ".new" sibling and one atomic move; no spaces, no trailing newline):
//   {"schema":1,"requestId":I,"fromVersion":F,"targetVersion":T,"stage":S,"startedAt":N}
// host-update.launch.json beside it, written the same way just after it (the six members above
// stay as they are, so that a previous version still reads them on a downgrade):
//   {"schema":1,"requestId":I,"startedAt":N,"tickMs":T,"bootIdentity":B}
// with the machine's tick count at the launch and its boot identity (16 lower-case hexadecimal
// digits), so that a restart within the same boot counts the result's wait on the tick.
// result.json (in the staging folder, 1 to 1024 bytes, written by the setup program): exactly
//   {"schema":1,"product":"host","version":V,"outcome":"completed"|"failed","completed":0..6,
//    "rebootRequired":B,"attention":B,"code":C}
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// The 21 update codes; statuses carry the text, the event log its index.
inline constexpr std::string_view kHostUpdateCodes[] = {
    "",
    "invalid_request",
    "busy",
    "not_newer",
    "same_version",
    "session_active",
    "download_failed",
    "download_size_mismatch",
    "hash_mismatch",
    "not_executable",
    "stage_failed",
    "launch_failed",
    "install_failed",
    "install_result_missing",
    "certificate_trust_required",
    "driver_install_required",
    "existing_install_required",
    "display_attention",
    "restart_required",
    "result_unreported",
    "signature_invalid",
};

bool isHostUpdateCode(std::string_view code);
// The code's index in the table; 0 when it is not there.
std::uint32_t hostUpdateCodeIndex(std::string_view code);
// "accepted" 1 ... "rejected" 8; 0 for any other text.
std::uint32_t hostUpdateStageNumber(std::string_view state);

struct HostUpdateState {
    std::string requestId;
    std::string fromVersion;
    std::string targetVersion;
    std::filesystem::path stage;
    std::int64_t startedAt = 0;
};

struct HostUpdateStatus {
    std::string requestId;
    std::string state;  // "installing", "completed", "failed"; empty while nothing is pending
    std::string code;
    std::string version;
    bool rebootRequired = false;
};

struct InstallResult {
    bool outcomeCompleted = false;
    bool rebootRequired = false;
    bool attention = false;
    std::string version;
    std::string code;
};

// The machine's clocks at the launch, kept in a file of their own.
struct HostUpdateLaunchClock {
    std::string requestId;
    std::int64_t startedAt = 0;  // as in host-update.json: the pair names the launch
    std::uint64_t tickMs = 0;
    std::uint64_t bootIdentity = 0;
};

inline constexpr std::size_t kStateFileMaxBytes = 4096;
inline constexpr std::size_t kLaunchClockFileMaxBytes = 512;
inline constexpr std::size_t kResultFileMaxBytes = 1024;

// A direct child of the staging root (compared without case) named by an upper-case braced
// GUID ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}").
bool isStagingDirectory(const std::filesystem::path& path, const std::filesystem::path& stagingRoot);
bool isBracedGuidText(std::string_view text);

std::string hostUpdateStateJson(const HostUpdateState& state);
// Nothing at the first fault; never throws.
std::optional<HostUpdateState> parseHostUpdateState(std::string_view text, const std::filesystem::path& stagingRoot);

// host-update.launch.json beside the state file.
std::filesystem::path hostUpdateLaunchClockPath(const std::filesystem::path& statePath);
std::string hostUpdateLaunchClockJson(const HostUpdateLaunchClock& clock);
// Nothing at the first fault (a boot identity of 0 included); never throws.
std::optional<HostUpdateLaunchClock> parseHostUpdateLaunchClock(std::string_view text);

// The member list without braces: "requestId","state","code","version","rebootRequired".
std::string hostUpdateStatusJson(const HostUpdateStatus& status);

// The outcome of a launched installer as the host reports it, for the running version `own`.
HostUpdateStatus deriveHostUpdateStatus(const HostUpdateState& state, const std::optional<InstallResult>& result,
                                        bool timedOut, std::string_view own);

// The result file's text, members in the order above; the setup program writes it. The step
// is clamped to 0..6; the code is written as given (callers pass only codes of the table).
std::string installResultJson(const InstallResult& result, std::int32_t completedSteps);
// Nothing unless the text is exactly the result file's eight members in form; never throws.
std::optional<InstallResult> parseInstallResult(std::string_view text);

}  // namespace host
