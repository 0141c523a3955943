// The default-printer helper: while a session printer exists the remote user's prints should go
// to it without choosing it, so the service runs ZorvaneHost "--print-default" as the session's
// user to make the session printer the user's default ("claim") and to give the user's own
// default back ("release" at the session's end, "recover" after an abnormal end). The previous
// default is kept in print-default.state in the user's local application data folder
// (Zorvane\Host) while a claim is outstanding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "foundation/text/json.h"

namespace host {

inline constexpr std::size_t kPrintDefaultRequestMaxBytes = 1024;
inline constexpr std::size_t kPrintDefaultNameMaxUnits = 512;
inline constexpr std::uint32_t kPrintDefaultHelperTimeoutMs = 15000;

// Result codes of one helper run.
inline constexpr std::uint32_t kPrintDefaultNothing = 0;
inline constexpr std::uint32_t kPrintDefaultClaimed = 27;
inline constexpr std::uint32_t kPrintDefaultReleased = 28;
inline constexpr std::uint32_t kPrintDefaultNotRestored = 29;
inline constexpr std::uint32_t kPrintDefaultFailed = 30;
inline constexpr std::uint32_t kPrintDefaultRecovered = 31;

// Reasons that go with code 30.
inline constexpr std::uint32_t kPrintDefaultNoSession = 1;
inline constexpr std::uint32_t kPrintDefaultHelperFailed = 2;
inline constexpr std::uint32_t kPrintDefaultStateUnreadable = 3;
inline constexpr std::uint32_t kPrintDefaultStateUnwritable = 4;
inline constexpr std::uint32_t kPrintDefaultClaimRefused = 5;
inline constexpr std::uint32_t kPrintDefaultRestoreRefused = 6;
inline constexpr std::uint32_t kPrintDefaultUnexpected = 7;
inline constexpr std::uint32_t kPrintDefaultRunFailed = 8;

struct DefaultPrinterAccess {
    // The Windows error the calling thread's last setDefaultPrinter recorded (0 after success).
    std::function<std::uint32_t()> lastError;
    std::function<std::u16string()> defaultPrinter;
    std::function<bool(const std::u16string& name)> setDefaultPrinter;
    std::function<bool(const std::u16string& name)> printerExists;
    // The state file's text; empty when there is none; no value when it cannot be read.
    std::function<std::optional<std::string>()> loadState;
    // Replaces the state file; the empty text deletes it.
    std::function<bool(const std::string& text)> saveState;
};

DefaultPrinterAccess windowsDefaultPrinterAccess();
DefaultPrinterAccess linuxDefaultPrinterAccess();
DefaultPrinterAccess nativeDefaultPrinterAccess();

struct DefaultPrinterSwitch {
    DefaultPrinterAccess access;
    std::u16string printerName;  // the session printer's display name
    std::uint32_t reason = 0;
    std::uint32_t win32 = 0;
};

// "claim": saves the previous default, then makes the session printer the default. A saved
// state of an unreleased claim is restored first; a state whose restore failed is kept, so
// that the user's original default survives until a restore succeeds.
std::uint32_t claimDefaultPrinter(DefaultPrinterSwitch& helper);
// "release" (recover false) and "recover" (recover true): reads the saved state and hands it to
// switchDefaultPrinter; 0 when none is saved.
std::uint32_t releaseDefaultPrinter(DefaultPrinterSwitch& helper, bool recover);
// Gives the previous default back from a state text, as the codes 28, 29, 30 and 31 say.
std::uint32_t switchDefaultPrinter(DefaultPrinterSwitch& helper, const std::string& state, bool recover);

// The user's local application data folder joined with Zorvane\Host\print-default.state.
std::filesystem::path printDefaultStatePath();
// The state file through the protected small-file reader and writer; no value / false on any
// failure.
std::optional<std::string> loadPrintDefaultState();
bool savePrintDefaultState(const std::string& text);

// "--print-default": one request of at most 1024 bytes on standard input, one reply line on
// standard output. The exit code: 0, 1 when the reply could not be made or written, 2 for an
// oversized request or missing standard handles.
int printDefaultMode();
// The same on given streams (tests): reads `input` whole (false from `readSome` ends it).
struct PrintDefaultStreams {
    bool valid = true;
    std::function<std::int64_t(char* buffer, std::size_t size)> readSome;  // bytes read, 0 at the end, <0 failure
    std::function<bool(const std::string& text)> writeAll;
};
int printDefaultMode(const PrintDefaultStreams& streams, const DefaultPrinterAccess& access);

// Runs the helper in the Windows session and returns its code; keeps the reason and Windows error
// for the calling thread (threadDefaultPrinterResult). Never throws.
std::uint32_t runDefaultPrinterHelper(std::uint32_t windowsSessionId, const char* operation);
// The same with the user-session launcher given (session, request, time-out, switch) -> reply.
using UserHelperLauncher =
    std::function<Json(std::uint32_t sessionId, const std::string& request, std::uint32_t timeoutMs, const char* mode)>;
std::uint32_t runDefaultPrinterHelper(std::uint32_t windowsSessionId, const char* operation,
                                      const UserHelperLauncher& launch);
// The launcher the one-argument form uses: the user-session helper launcher of drive
// redirection, installed by the host that has it. Until one is installed every run fails with
// reason 8.
void setUserHelperLauncher(UserHelperLauncher launch);

namespace print {
// The command-line dispatcher's entry for "--print-default".
int printDefaultHelper();
}  // namespace print

}  // namespace host
