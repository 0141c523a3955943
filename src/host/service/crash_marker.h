// The service's crash marker: private\service-run.bin in the host data directory, kept open for
// the whole run of the service, so that the next start can tell how this run ended (stopped
// cleanly, crashed, failed in the service main, killed, or cut off by a restart of the
// machine). Also the two events that describe how a process run or a session ended.
//
// The file holds one 64-byte record, integers little-endian:
//   0 magic "ZRR1" | 4 version 1 | 8 state | 12 crash flag | 16 exception or failure code |
//   20 reserved | 24 start FILETIME | 32 boot FILETIME | 40 last heartbeat FILETIME |
//   48 last heartbeat tick (ms since the machine started) | 56 boot identity (0: none; a
//   reserved 0 in records written before it was kept)
// Every write is positional within those 64 bytes; the file is never truncated.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/events/event_log.h"

namespace host {

inline constexpr std::uint32_t kServiceRunStopped = 0;
inline constexpr std::uint32_t kServiceRunRunning = 1;
inline constexpr std::uint32_t kServiceRunStopRequested = 2;
inline constexpr std::uint32_t kServiceRunFailed = 3;
// Failure code written when the service main itself failed (ERROR_EXCEPTION_IN_SERVICE).
inline constexpr std::uint32_t kServiceMainFailureCode = 1066;
inline constexpr std::uint64_t kServiceRunHeartbeatMs = 15000;
inline constexpr std::size_t kServiceRunRecordBytes = 64;

// How one process run ended. stage 1: the previous run of this service, 2: a worker process.
// Causes of stage 1: 1 exception or failure (code = the exception code or 1066), 2 no clean
// stop and the machine has not restarted since, 3 no clean stop and the machine restarted.
struct ProcessExitEvent {
    std::uint32_t stage = 0;
    std::uint32_t cause = 0;
    std::uint32_t code = 0;
    bool hasCode = false;
    std::uint64_t runSeconds = 0;

    // "hostAction" with action 275, stage, cause, win32 (cause 1 with a code only),
    // runSeconds (capped at 4294967295) and ok false. Never throws.
    void log() const;
    std::vector<OperationalEventValue> values() const;
};

// How one session thread ended (filled by the session thread).
struct SessionOutcome {
    std::uint32_t cause = 0;
    std::uint32_t processState = 0;
    bool finished = false;
    bool stopRequested = false;
    std::uint32_t exitCode = 0;
    bool hasExitCode = false;
    std::uint32_t windowsError = 0;
    bool hasWindowsError = false;
    // Which of the worker's deadlines passed (WorkerDeadlineKind's number) when the cause says one
    // did; 0 for none.
    std::uint32_t deadline = 0;

    // "hostAction" with action 260, stage (the process state), cause, ok (stop requested), the
    // deadline that passed when one did, and the exit code, Windows error or running flag that
    // applies. Never throws.
    void log() const;
    std::vector<OperationalEventValue> values() const;
};

// What the marker file is, as the open handle reports it.
struct MarkerFileFacts {
    bool isDirectory = false;
    bool isReparsePoint = false;  // a symbolic link on Linux
    std::uint32_t linkCount = 0;
};

// A handle value: a HANDLE on Windows, a file descriptor on Linux; -1 when there is none.
using MarkerFileHandle = std::intptr_t;
inline constexpr MarkerFileHandle kNoMarkerFile = -1;

// The file calls behind the marker. Reads and writes are positional and answer the byte count,
// or -1 on failure.
struct MarkerFileAccess {
    // Opens or creates the file for reading and writing, sharing reads only, without following
    // a final link. kNoMarkerFile on failure.
    std::function<MarkerFileHandle(const std::u16string& path)> open;
    std::function<bool(MarkerFileHandle, MarkerFileFacts&)> facts;
    std::function<std::int64_t(MarkerFileHandle, std::uint64_t offset, void* data,
                               std::size_t size)>
        readAt;
    std::function<std::int64_t(MarkerFileHandle, std::uint64_t offset, const void* data,
                               std::size_t size)>
        writeAt;
    std::function<void(MarkerFileHandle)> close;
};

MarkerFileAccess platformMarkerFileAccess();

// The current UTC time as a FILETIME count (100-ns units since 1601-01-01).
std::uint64_t wallClockFileTime();

// The open crash marker of one service run. Movable; closes its file when it ends.
class ServiceRunMarker {
public:
    ServiceRunMarker() = default;
    ServiceRunMarker(MarkerFileAccess access, MarkerFileHandle file,
                     std::function<std::uint64_t()> wallClock,
                     std::function<std::uint64_t()> tick);
    ~ServiceRunMarker();
    ServiceRunMarker(ServiceRunMarker&& other) noexcept;
    ServiceRunMarker& operator=(ServiceRunMarker&& other) noexcept;
    ServiceRunMarker(const ServiceRunMarker&) = delete;
    ServiceRunMarker& operator=(const ServiceRunMarker&) = delete;

    bool isOpen() const { return file_ != kNoMarkerFile; }

    // Once every kServiceRunHeartbeatMs at most: writes the wall-clock time and the tick at
    // offset 40. Called on every pass of the service main loop; a failed write is ignored.
    void heartbeat();

    // Closes the file without writing anything.
    void close();

    // The previous run's outcome, when the file told one.
    bool previousValid = false;
    ProcessExitEvent previous;

    // Used by the writers below and by the crash filter.
    bool writeAt(std::uint64_t offset, const void* data, std::size_t size) const;
    std::uint64_t wallNow() const { return wallClock_(); }
    std::uint64_t tickNow() const { return tick_(); }
    std::uint64_t lastHeartbeatTick = 0;
    MarkerFileHandle fileHandle() const { return file_; }

private:
    MarkerFileAccess access_;
    MarkerFileHandle file_ = kNoMarkerFile;
    std::function<std::uint64_t()> wallClock_;
    std::function<std::uint64_t()> tick_;
};

// Opens the marker, reads the previous run's outcome and writes a fresh record (state 1). The
// marker is closed (isOpen false) when the file cannot be opened, read or written, is a
// directory, a reparse point or link, or has more than one name. Never throws. `bootIdentity`
// (machineBootIdentity in the service; may be empty, or answer 0 for none) tells one boot of
// the machine from the next whatever the wall clock does.
ServiceRunMarker openServiceRunMarker(const std::u16string& path,
                                      std::function<std::uint64_t()> wallClock,
                                      std::function<std::uint64_t()> tick,
                                      std::function<std::uint64_t()> bootIdentity = {});
ServiceRunMarker openServiceRunMarker(const MarkerFileAccess& access, const std::u16string& path,
                                      std::function<std::uint64_t()> wallClock,
                                      std::function<std::uint64_t()> tick,
                                      std::function<std::uint64_t()> bootIdentity = {});

// The verdict on a stored record (the first bytes of the file): the previous run's outcome, or
// false when the record tells none (new, short, foreign, or a clean or requested stop). A
// restart is told by the tick count going back or another boot identity (0: none); without an
// identity on both sides, by the wall clock running ahead of the tick count since the last
// heartbeat by more than 120 s and more than the uptime that heartbeat recorded.
bool serviceRunVerdict(const unsigned char* record, std::size_t size, std::uint64_t wallFileTime,
                       std::uint64_t tickMs, ProcessExitEvent& outcome, std::uint64_t bootIdentity = 0);

// The state field (offset 8): 2 on STOP or SHUTDOWN, 0 at the end of a clean stop.
void markServiceRunState(const ServiceRunMarker& marker, std::uint32_t state);
// Crash flag 1 and the code (offset 12), then state 3.
void writeServiceRunFailure(const ServiceRunMarker& marker, std::uint32_t code);

// Records a crash in the current marker, if one is published: the time pair at offset 40,
// then crash flag 1 and the code at offset 12. Failures are ignored. Called from the crash
// filter, possibly on a crashing thread.
void recordServiceRunCrash(std::uint32_t exceptionCode);

// Publishes a marker to the crash filter and installs the filter (the process's unhandled
// exception filter on Windows; fatal-signal handlers on Linux, whose signals are reported as
// the matching Windows exception codes). The scope withdraws the marker and puts the previous
// filter back when it ends. One at a time per process.
class ServiceRunCrashScope {
public:
    explicit ServiceRunCrashScope(ServiceRunMarker& marker);
    ~ServiceRunCrashScope();
    ServiceRunCrashScope(const ServiceRunCrashScope&) = delete;
    ServiceRunCrashScope& operator=(const ServiceRunCrashScope&) = delete;
};

// The platform halves of ServiceRunCrashScope.
void installServiceRunCrashFilter();
void restoreServiceRunCrashFilter();

}  // namespace host
