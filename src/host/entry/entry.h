// The command line of ZorvaneHost and ZorvaneHostTool: one executable carries every process
// role, and the arguments alone choose it. The dispatcher compares them with a fixed table of
// switches (whole, case-sensitive, no abbreviations), runs the chosen mode and turns its result
// or its failure into the exit code. Also the small start-up helpers other roles share.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/time/clocks.h"
#include "foundation/diagnostics/startup_timeline.h"
#include "foundation/platform/product_version.h"
#include "host/entry/mode_entries.h"

namespace host {

// The two programs built from the same sources. The GUI build (ZorvaneHost) starts the settings
// program without a matching switch and shows failures in a message box; the console build
// (ZorvaneHostTool) prints the usage line instead and reports failures on standard error only.
enum class HostBuild { gui, console };

// Exit code when the user declines the settings program's elevation prompt (ERROR_CANCELLED).
inline constexpr int kElevationDeclinedExitCode = 1223;

// What the settings program launch hands to the system: ShellExecuteExW with the verb "runas",
// no UI on failure, shown normally, without waiting for the program.
struct ElevatedLaunch {
    std::u16string program;
    std::u16string parameters;
    std::u16string directory;
};

// The process facilities the dispatcher touches. Built by platformEntryAccess(); tests build
// their own to capture output and inject failures.
struct EntryAccess {
    std::function<void(std::string_view)> writeOut;
    std::function<void(std::string_view)> writeErr;
    // Reads standard input until its end or until limit bytes were read, whichever comes first.
    std::function<std::string(std::size_t limit)> readIn;
    // GUI build only: a modal error box titled "Zorvane Host" showing the UTF-8 text.
    std::function<void(std::string_view)> showError;
    // GUI build only: the usage for the person who asked for it, on the standard output the
    // starter gave, else in the console of the process that started this one, else in a box
    // titled "Zorvane Host".
    std::function<void(std::string_view)> showUsage;
    std::function<void()> usePerMonitorDpiAwareness;
    // COM (multithreaded) and Media Foundation for as long as the returned owner lives.
    std::function<std::shared_ptr<void>()> openMediaFoundation;
    std::function<std::u16string()> executablePath;
    std::function<bool(const std::u16string&)> fileExists;
    // 0 when the program was started, else the Windows error (ERROR_CANCELLED when declined).
    std::function<std::uint32_t(const ElevatedLaunch&)> launchElevated;
};

EntryAccess platformEntryAccess();

// The modes the dispatcher starts, one member per mode entry of mode_entries.h. hostModes()
// binds them to those functions; tests replace members to observe how arguments are parsed.
struct HostModes {
    std::function<int()> settingsRpc;
    std::function<int()> autologonStartupRecovery;
    std::function<int()> autologonUpdateJournalCheck;
    std::function<int(bool confirmed)> autologonUninstallCleanup;
    std::function<int()> driveMount;
    std::function<int()> driveFs;
    std::function<int()> printDefault;
    std::function<void(const std::u16string& name, bool qa)> service;
    std::function<int()> thumbnailCapture;
    std::function<int(const std::u16string& pipe, std::uint32_t servicePid)> worker;
    std::function<std::uint32_t(const std::u16string& path, bool capture, std::uint32_t frames)>
        encodeSelfTest;
    std::function<int(bool selfTest)> tray;
    std::function<int(const std::u16string& text, double scale)> settingsSelfTest;
    std::function<bool()> isAdministrator;
    std::function<int(EnrollmentRequest&)> enroll;
    std::function<int()> migrateCredential;
    std::function<int()> finalizeCredential;
    std::function<int()> diagnostics;
    std::function<int(const std::u16string& url)> testServer;
};

HostModes hostModes();

// The dispatcher proper. argv holds argc arguments; argv[0] (the program path) is never read.
// Never throws: a failure of a mode becomes its text on standard error (and a message box in
// the GUI build) and exit code 1.
int dispatchHostCommandLine(const std::vector<std::u16string>& argv, HostBuild build,
                            const EntryAccess& access, const HostModes& modes);
int dispatchHostCommandLine(int argc, const char16_t* const* argv, HostBuild build);

// Process entry of the GUI build on Windows: the command line from GetCommandLineW, split the
// way CommandLineToArgvW splits it. Elsewhere the caller's arguments are used.
int hostGuiEntry(int argc, const char16_t* const* argv);

// The usage line of the console build (without its line feed).
inline constexpr std::string_view kHostToolUsage =
    "Zorvane Host 1.0.0: --diagnostics | --test-server https://... | --enroll-stdin | "
    "--migrate-user-credential | --service [--name NAME] [--qa] | --encode-selftest path | "
    "--capture-selftest path | --settings-rpc-stdin";
static_assert(kHostToolUsage.starts_with("Zorvane Host ") &&
                  kHostToolUsage.substr(13).starts_with(kProductVersion) &&
                  kHostToolUsage.substr(13 + kProductVersion.size()).starts_with(":"),
              "the usage line names another version");

// The most that --enroll-stdin reads: the control JSON bound. One byte more is read so that an
// oversized input is seen as oversized instead of cut.
inline constexpr std::size_t kEnrollmentInputLimit = 65536;

// The "--diagnostics" line (with its line feed) from the facts it reports.
std::string hostDiagnosticsLine(bool registrationConfigured, const std::u16string& serviceState,
                                bool interactiveSession, bool virtualDisplayReady);

// Returns when the process runs with administrator rights; otherwise throws
// std::runtime_error "Administrator approval is required to change machine settings".
void requireAdministrator();

// Throws std::runtime_error(message) when condition is false.
void requireOrThrow(bool condition, const char* message);

// wcstol with a 32-bit long, base 10, then taken as unsigned 32-bit: leading blanks and a sign
// are accepted, the leading digits are read, 0 when there are none, out-of-range values clamp.
std::uint32_t parseProcessIdArgument(std::u16string_view text);

// wcstod on the leading part of text; 0 when no number leads it.
double parseScaleArgument(std::u16string_view text);

}  // namespace host
