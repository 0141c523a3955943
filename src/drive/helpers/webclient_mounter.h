// The WebClient path's mounter: prepares the machine's WebClient service once per drive session
// and carries out every mapping step by running ZorvaneHost "--drive-mount" in the user's
// session, one helper run per call.
#pragma once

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

// One "--drive-mount" run in a session: (session, request, time-out) -> the helper's answer.
using MountHelperRun = std::function<Json(std::uint32_t session, const std::string& request, std::uint32_t timeoutMs)>;
// launchUserHelperProcess with "--drive-mount".
MountHelperRun platformMountHelperRun();

class WindowsMounter : public Mounter {
public:
    WindowsMounter(std::unique_ptr<WebClientSystem> webClient, MountHelperRun run,
                   std::function<void(std::uint32_t stage, bool ok)> logPrepare = {});

    std::string prepare() override;
    bool oldLimit() override { return oldLimit_; }
    void sweep(std::uint32_t windowsSession) override;
    // After a run that failed or answered no results, the request's shares are unmapped again:
    // a helper that mapped some before it failed leaves no drive behind that reports as failed.
    std::vector<MountOutcome> map(std::uint32_t windowsSession, std::uint16_t port,
                                  const std::vector<MountShare>& shares) override;
    std::string open(std::uint32_t windowsSession, std::uint16_t port, const std::string& token) override;
    void unmap(std::uint32_t windowsSession, const std::vector<std::string>& tokens) override;

private:
    std::unique_ptr<WebClientSystem> webClient_;
    MountHelperRun run_;
    std::function<void(std::uint32_t, bool)> logPrepare_;
    bool oldLimit_ = false;
};

// The helper requests, texts as the helper reads them.
std::string mapRequestText(std::uint16_t port, const std::vector<MountShare>& shares);
std::string openRequestText(std::uint16_t port, const std::string& token);
std::string unmapRequestText(const std::vector<std::string>& tokens);

}  // namespace host::drive
