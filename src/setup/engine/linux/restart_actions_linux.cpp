// Restart and tray on the simulated machine: the shutdown privilege is always there, a restart
// request is appended as one JSON line to machine/restart-requests.jsonl, and the tray runs while
// someone holds the lock "Local\ZorvaneHostTray".
#include <fcntl.h>
#include <unistd.h>

#include "foundation/platform/linux/linux_root.h"
#include "servicecontrol/connection_lock.h"
#include "setup/engine/restart_actions.h"

namespace host::setup {
namespace {

class SimulatedRestartActions final : public RestartActions {
public:
    explicit SimulatedRestartActions(std::function<bool()> confirm) : confirm_(std::move(confirm)) {}
    bool confirmRestart() override { return confirm_ && confirm_(); }
    std::uint32_t enableShutdownPrivilege() override { return 0; }
    std::uint32_t requestRestart(std::uint32_t flags, std::uint32_t reason) override {
        std::error_code ignored;
        std::filesystem::create_directories(linuxMachineDir(), ignored);
        const int fd = ::open(linuxMachineFile("restart-requests.jsonl").c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return 31;  // ERROR_GEN_FAILURE
        const std::string line =
            "{\"flags\":" + std::to_string(flags) + ",\"reason\":" + std::to_string(reason) + "}\n";
        const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
        return written ? 0 : 31;
    }
    std::uint32_t restorePrivileges() override { return 0; }

private:
    std::function<bool()> confirm_;
};

}  // namespace

std::unique_ptr<RestartActions> makeWindowsRestartActions(std::function<bool()> confirm) {
    return std::make_unique<SimulatedRestartActions>(std::move(confirm));
}

bool isTrayRunning() {
    try {
        return acquireConnectionLock(u"Local\\ZorvaneHostTray", 0) == nullptr;
    } catch (...) {
        return false;
    }
}

}  // namespace host::setup
