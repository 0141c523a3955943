// Runs the install script and serves its progress pipe. The pipe and the child process come
// from the build's binding (win32/: a named pipe and a process in a job object; linux/: a Unix
// socket in a private folder and a process group); the order of the steps, the limits and the
// reading are here, the same in both builds.
//
// Two mends of the plain sequence: when the reading ends for any reason the pipe is
// disconnected and closed at once, so a script that is still writing fails its next write and
// ends instead of blocking; and a script still running at the deadline is ended with
// everything it started, and waited for, so that no other run (the recovery) can overlap it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "setup/engine/setup_progress.h"

namespace host::setup {

class ScriptProcess {
public:
    virtual ~ScriptProcess() = default;
    virtual std::uint32_t id() = 0;
    // The exit code once the process has ended within limitMs; nothing while it runs.
    virtual std::optional<std::uint32_t> wait(std::uint32_t limitMs) = 0;
    // Ends the process and every process it started, and returns once they have ended.
    virtual void terminate() = 0;
};

enum class PipeRead { Data, End, TimedOut, Failed };

class SetupPipe {
public:
    virtual ~SetupPipe() = default;
    // Waits for the one client until it connects, limitMs passes (none: no limit), the process
    // (when given) ends, or cancel(); true when connected.
    virtual bool connect(ScriptProcess* process, std::optional<std::uint32_t> limitMs) = 0;
    // The connected client's process id.
    virtual std::optional<std::uint32_t> clientProcessId() = 0;
    // Up to buffer.size() bytes; TimedOut when limitMs (none: no limit) passes first, Failed
    // also after cancel().
    virtual PipeRead read(std::span<char> buffer, std::size_t& count, std::optional<std::uint32_t> limitMs) = 0;
    // All bytes within 30 s, or false (also after cancel()).
    virtual bool write(std::string_view bytes) = 0;
    // Wakes and fails every wait, now and later; any thread.
    virtual void cancel() = 0;
    // Disconnects the client and closes the pipe; the client's next write fails. Idempotent.
    virtual void close() = 0;
};

struct ScriptStart {
    std::filesystem::path application;
    // The command line after the application's own quoted path.
    std::u16string arguments;
    std::filesystem::path workingFolder;
};

struct ScriptRunAccess {
    // Nothing when the name is in use or the pipe cannot be made.
    std::function<std::unique_ptr<SetupPipe>(const std::u16string& name)> createPipe;
    // Why this thread's last createPipe gave nothing, as a Windows error (206 for a name the
    // pipe's address cannot hold); 0 when unknown. May be empty.
    std::function<std::uint32_t()> lastPipeError;
    // A hidden child with the program's environment and no inherited handles; nothing when it
    // cannot start.
    std::function<std::unique_ptr<ScriptProcess>(const ScriptStart&)> startProcess;
    std::function<std::uint64_t()> tickMs;
};

ScriptRunAccess platformScriptRunAccess();

struct ScriptRunLimits {
    std::uint32_t connectMs = 120000;
    std::uint64_t runMs = 2700000;  // 45 minutes from the connection wait's end
};

struct ScriptRunResult {
    ProgressSummary summary;
    std::uint32_t exitCode = 1;
    bool started = false;
    bool connected = false;  // connected, and the client is the child started
    bool exited = false;     // the exit code was read after the process ended
};

// Starts the script, serves its pipe on this thread and returns when it has ended (or was
// ended at the deadline). Takes the pipe and always closes it.
ScriptRunResult runScriptAndServe(const ScriptRunAccess& access, const ScriptStart& start,
                                  std::unique_ptr<SetupPipe> pipe, SetupChannel& channel,
                                  const ScriptRunLimits& limits = {});

// The window's reader: waits for the client, reads only from `expectedClient`, hands each
// progress record to `onRecord` and each request to a fresh channel, until the end, a
// failure, too long a line or the pipe's cancel(). Closes the pipe on every way out.
void runPipeReader(SetupPipe& pipe, std::uint32_t expectedClient,
                   const std::function<void(ProgressRecord)>& onRecord);

}  // namespace host::setup
