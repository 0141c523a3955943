// One run of the install script under the setup window: the pipe, the script's process, the
// reader thread that hands records to the window, and the window-side handling of the run's end
// with its one automatic recovery. The window's thread calls everything here except the record
// sink, which the reader thread calls; the sink must only post to the window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "foundation/crypto/crypto.h"
#include "setup/engine/script_runner.h"
#include "setup/ui/setup_phase.h"
#include "setup/ui/setup_state.h"

namespace host::setup {

class SetupRunController {
public:
    // How the script of a run starts, given the run's pipe name.
    using MakeStart = std::function<ScriptStart(bool recovery, const std::u16string& pipeName)>;
    // Called on the reader thread for every record.
    using Post = std::function<void(ProgressRecord)>;

    SetupRunController(SetupViewState& state, ScriptRunAccess access, const CryptoAccess& crypto, MakeStart makeStart,
                       Post post);
    ~SetupRunController();
    SetupRunController(const SetupRunController&) = delete;
    SetupRunController& operator=(const SetupRunController&) = delete;

    enum class Launch { Started, NoPipeName, NoPipe, NotStarted };
    // Starts the script and its reader; the phase becomes Running. A recovery run first ends the
    // previous reader.
    Launch launch(bool recovery);
    // The failure text a normal run shows when its launch fails.
    static std::u16string_view launchFailureText(Launch launch);

    // A record the reader posted, on the window's thread.
    AfterRecord takeRecord(const ProgressRecord& record, bool dpiCheckDone);

    // The 100 ms poll: nothing while the script runs (or its reader may still deliver), else the
    // end handled, a recovery started when due; Finished once the phase is Completed or Failed.
    std::optional<InstallerEndAction> poll(std::uint64_t nowMs);

    bool running() const { return process_ != nullptr; }
    bool readerDone() const { return readerDone_.load(); }
    // Cancels the pipe and joins the reader; the process is left to end on its own.
    void stopReader();

    FailureDiagnostic diagnostic;

private:
    SetupViewState& state_;
    ScriptRunAccess access_;
    const CryptoAccess& crypto_;
    MakeStart makeStart_;
    Post post_;
    std::unique_ptr<SetupPipe> pipe_;
    std::unique_ptr<ScriptProcess> process_;
    std::thread reader_;
    std::atomic<bool> readerDone_{true};
    std::uint64_t exitTick_ = 0;
};

}  // namespace host::setup
