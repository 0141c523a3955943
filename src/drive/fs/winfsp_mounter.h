// The service's WinFsp mounter: one "--drive-fs" helper with its file-system bridge for one
// Windows session at a time, started on demand, replaced for another session, stopped (and
// killed when it lingers) on shutdown; tells the drive redirection when the installed helper dies.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drive/drive_mounters.h"
#include "drive/drive_request_table.h"
#include "drive/fs/fs_bridge.h"
#include "drive/helpers/user_helper.h"

namespace host::drive::fs {

inline constexpr std::int64_t kHelperReadyTimeoutMs = 20000;
inline constexpr std::int64_t kMountTimeoutMs = 25000;
inline constexpr std::int64_t kUnmountTimeoutMs = 10000;
inline constexpr std::int64_t kUnmountSlackMs = 2000;
inline constexpr std::uint32_t kHelperLeaveMs = 8000;
inline constexpr std::int64_t kInstallCheckMs = 30000;

class WinFspMounter : public FsMounter {
public:
    struct Options {
        DriveFsProcessLauncher launcher;
        // Whether WinFsp is installed on the machine; asked at most once per 30 s.
        std::function<bool()> isInstalled;
        std::int64_t readyTimeoutMs = kHelperReadyTimeoutMs;
        WaitClock clock = steadyWaitClock();
        std::size_t workers = kBridgeWorkers;
        // Where the bridges' drive events go.
        DriveEventSink events = operationalDriveEvents();
    };

    explicit WinFspMounter(Options options);
    ~WinFspMounter() override;

    bool available() override;
    std::vector<MountOutcome> mount(std::uint32_t windowsSession, Backend& backend,
                                    const std::vector<MountRequest>& requests) override;
    void setReadOnly(const std::string& token, bool readOnly) override;
    // One deadline of kUnmountTimeoutMs for all the tokens (and a little more for a helper that
    // stopped reading its input).
    std::vector<std::string> unmount(const std::vector<std::string>& tokens) override;
    std::string open(std::uint32_t windowsSession, const std::string& token) override;
    void sessionEnded() override;
    void shutdown() override;
    void setFailureHandler(std::function<void()> handler) override;

private:
    using Mark = std::shared_ptr<std::atomic<bool>>;
    std::shared_ptr<FsBridge> ensure(std::uint32_t windowsSession, Backend& backend, std::string& error);
    void onHelperGone(const Mark& mark);
    std::shared_ptr<FsBridge> currentBridge();
    // Stop, up to 8 s to leave, then killed; waits for all of it.
    static void retire(std::shared_ptr<FsBridge> bridge, std::shared_ptr<UserProcess> process);

    Options options_;
    std::mutex stateLock_;
    std::mutex lifecycleLock_;
    std::shared_ptr<FsBridge> bridge_;
    std::shared_ptr<UserProcess> process_;
    Mark generation_;
    std::int64_t session_ = -1;
    std::int64_t checkedAt_ = 0;
    bool installed_ = false;
    bool winfspMissing_ = false;
    std::function<void()> failureHandler_;
};

}  // namespace host::drive::fs
