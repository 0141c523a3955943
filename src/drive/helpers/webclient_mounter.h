// The WebClient path's mounter: prepares the machine's WebClient service once per drive session
// and carries out every mapping step by running ZorvaneHost "--drive-mount" in the user's
// session, one helper run per call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drive/drive_mounters.h"
#include "foundation/text/json.h"

namespace host::drive {

// The machine's WebClient service as the mounter needs it; no operation throws.
class WebClientSystem {
public:
    virtual ~WebClientSystem() = default;
    // 0 absent, 1 disabled, 2 stopped, 3 running, 4 changing.
    virtual std::uint32_t serviceState() = 0;
    // True when a limit value was written.
    virtual bool ensureLimits() = 0;
    // The parameters changed after the running service started.
    virtual bool restartNeeded() = 0;
    // Other WebDAV drives depend on the service, or that cannot be told.
    virtual bool inUse() = 0;
    virtual bool start() = 0;
    virtual bool restart() = 0;
    virtual bool waitRunning() = 0;
};

struct WebClientPreparation {
    std::string error;
    bool started = false;
    bool restarted = false;
    bool oldLimit = false;
    std::uint32_t stage = 8;
};

WebClientPreparation prepareWebClient(WebClientSystem& webClient);

inline constexpr std::uint32_t kMountHelperMapTimeoutMs = 20000;
inline constexpr std::uint32_t kMountHelperOpenTimeoutMs = 20000;
inline constexpr std::uint32_t kMountHelperSweepTimeoutMs = 10000;
inline constexpr std::uint32_t kMountHelperUnmapTimeoutMs = 10000;
// An unmap that leaves drives (a helper that failed, timed out, or met a busy WNet map) is tried
// again after a pause, this many runs in all.
inline constexpr int kMountHelperUnmapAttempts = 3;
inline constexpr std::chrono::milliseconds kMountHelperUnmapPause{500};

// One "--drive-mount" run in a session: (session, request, time-out) -> the helper's answer.
using MountHelperRun = std::function<Json(std::uint32_t session, const std::string& request, std::uint32_t timeoutMs)>;
// launchUserHelperProcess with "--drive-mount".
MountHelperRun platformMountHelperRun();

class WindowsMounter : public Mounter {
public:
    // `pause` waits between unmap runs (a steady-clock sleep unless given).
    WindowsMounter(std::unique_ptr<WebClientSystem> webClient, MountHelperRun run,
                   std::function<void(std::uint32_t stage, bool ok)> logPrepare = {},
                   std::function<void(std::chrono::milliseconds)> pause = {});

    std::string prepare() override;
    bool oldLimit() override { return oldLimit_; }
    bool sweep(std::uint32_t windowsSession) override;
    // After a run that failed or answered no results, the request's shares are unmapped again:
    // a helper that mapped some before it failed leaves no drive behind that reports as failed.
    std::vector<MountOutcome> map(std::uint32_t windowsSession, std::uint16_t port,
                                  const std::vector<MountShare>& shares) override;
    std::string open(std::uint32_t windowsSession, std::uint16_t port, const std::string& token) override;
    // In runs of at most the helper's eight tokens, each tried again while drives are left.
    std::vector<std::string> unmap(std::uint32_t windowsSession, const std::vector<std::string>& tokens) override;

private:
    std::vector<std::string> unmapBatch(std::uint32_t windowsSession, std::vector<std::string> tokens);

    std::unique_ptr<WebClientSystem> webClient_;
    MountHelperRun run_;
    std::function<void(std::uint32_t, bool)> logPrepare_;
    std::function<void(std::chrono::milliseconds)> pause_;
    bool oldLimit_ = false;
};

// The asked tokens an unmap or sweep answer says are still mapped; all of them when the answer
// cannot tell.
std::vector<std::string> tokensLeftAfter(const Json& answer, const std::vector<std::string>& asked);

// The helper requests, texts as the helper reads them.
std::string mapRequestText(std::uint16_t port, const std::vector<MountShare>& shares);
std::string openRequestText(std::uint16_t port, const std::string& token);
std::string unmapRequestText(const std::vector<std::string>& tokens);

}  // namespace host::drive
