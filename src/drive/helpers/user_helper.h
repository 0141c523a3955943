// ZorvaneHost started again in an interactive user's session, as that user, with one helper
// switch, talking over its standard input and output: the one-shot form (write a request, read
// one JSON answer) that drive mapping, printing and thumbnails use, and the long-running drive
// file-system helper whose pipes stay open. Both sit in a job that ends the helper, and anything
// it started, when the job's handle closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/text/json.h"

namespace host::drive {
namespace fs {

// A started helper. Each operation is used by one thread at a time; reading and writing may run
// on two threads. Destroying it closes the job, which ends the helper and its children.
class UserProcess {
public:
    virtual ~UserProcess() = default;
    // One read of at most min(capacity, 1 MiB); 0 at the end of the output or on failure.
    virtual std::size_t read(void* buffer, std::size_t capacity) = 0;
    // All bytes, in pieces of at most 1 MiB; true also for none, false when a write fails.
    virtual bool write(const void* data, std::size_t size) = 0;
    virtual void closeInput() = 0;
    // True when the helper has ended within ms.
    virtual bool wait(std::uint32_t ms) = 0;
    // Ends the helper with exit code 1.
    virtual void terminate() = 0;

    // The one-shot launcher's further needs.
    virtual void terminateWith(std::uint32_t exitCode) = 0;
    // Nothing while it runs or when the code cannot be read.
    virtual std::optional<std::uint32_t> exitCode() = 0;
    // Closes the job now: whatever is left in it ends, so nothing holds the output open.
    virtual void closeJob() = 0;
};

}  // namespace fs

// The failure texts of one helper kind (WindowsOperationError's step texts).
struct HelperStepTexts {
    const char* token;
    const char* input;
    const char* output;
    const char* inheritance;
    const char* attributes;
    const char* handles;
    const char* environment;
    const char* job;
    const char* jobLimits;
    const char* start;
    const char* isolate;
    const char* resume;  // nullptr: a failed resume is not a failure
};
extern const HelperStepTexts kOneShotHelperTexts;
extern const HelperStepTexts kFileSystemHelperTexts;

inline constexpr std::uint32_t kOneShotPipeBuffer = 16384;
inline constexpr std::uint32_t kFileSystemPipeBuffer = 1048576;
inline constexpr std::size_t kHelperOutputLimit = 65536;
inline constexpr std::size_t kHelperReadPiece = 4096;
inline constexpr std::uint32_t kHelperTimedOutExitCode = 1460;
inline constexpr std::uint32_t kHelperAfterTerminateWaitMs = 5000;
inline constexpr std::uint32_t kNoSessionId = 0xFFFFFFFFu;

// Starts the helper: the session user's primary token, the two pipes, the job, the suspended
// process with only its two pipe ends inherited, the job assignment and the resume. Throws
// "no_interactive_session" (std::runtime_error) when the session has no user, otherwise
// WindowsOperationError with the texts given.
using UserHelperStarter = std::function<std::unique_ptr<fs::UserProcess>(
    std::uint32_t sessionId, std::u16string_view helperSwitch, std::uint32_t pipeBuffer, const HelperStepTexts& texts)>;
UserHelperStarter platformUserHelperStarter();
// The same with another program in the host executable's place (tests).
UserHelperStarter platformUserHelperStarter(std::u16string executable);

// The helper's whole output, at most 65 536 bytes, read in pieces of 4096; from the piece that
// would go past the limit on, everything is dropped and flagged, and reading goes on so the
// helper never blocks.
struct HelperOutput {
    std::string text;
    bool overflow = false;
};
void readHelperOutput(fs::UserProcess& process, HelperOutput& output);

// Runs one helper: writes the request, closes its input, waits at most timeoutMs (then ends it
// with 1460 and waits up to 5000 ms more), and parses its output with parseControlJson. Throws
// "no_interactive_session" for session 0 or 0xFFFFFFFF or a session without a user,
// "drive_helper_failed" after a time-out, an overflow or an exit code other than 0, the JSON
// reader's message for an answer that is not JSON, or WindowsOperationError.
Json launchUserHelperProcess(std::uint32_t sessionId, const std::string& request, std::uint32_t timeoutMs,
                             std::u16string_view helperSwitch);
Json launchUserHelperProcess(std::uint32_t sessionId, const std::string& request, std::uint32_t timeoutMs,
                             std::u16string_view helperSwitch, const UserHelperStarter& start);

// The long-running helper with its pipes open (1 MiB each); failures as above with the
// "Drive file system" texts.
std::unique_ptr<fs::UserProcess> startDriveFileSystemProcess(std::uint32_t sessionId, std::u16string_view helperSwitch);
std::unique_ptr<fs::UserProcess> startDriveFileSystemProcess(std::uint32_t sessionId, std::u16string_view helperSwitch,
                                                             const UserHelperStarter& start);

// What the WinFsp mounter is given: startDriveFileSystemProcess(session, "--drive-fs").
using DriveFsProcessLauncher = std::function<std::shared_ptr<fs::UserProcess>(std::uint32_t sessionId)>;
DriveFsProcessLauncher driveFsProcessLauncher();

}  // namespace host::drive
