// The tray of the simulated machine: the session's notification area is the file
// $ROOT/machine/tray.json, {"processId":N,"tooltip":"..."}, present while a tray shows its icon.
// One tray per machine, held by the lock "Local\ZorvaneHostTray" (a self-test takes its own).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/platform/linux/linux_root.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "servicecontrol/connection_lock.h"
#include "ui/settings_modes.h"
#include "ui/tray_model.h"

namespace host {
namespace {

std::filesystem::path trayFile() { return linuxRoot() / "machine" / "tray.json"; }

bool showIcon() {
    const std::filesystem::path path = trayFile();
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    const std::filesystem::path temp = path.string() + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << "{\"processId\":" << ::getpid()
            << ",\"tooltip\":" << jsonQuote(toUtf8(trayTooltip(queryServiceRunning(kDefaultHostServiceName)))) << "}";
        if (!out) return false;
    }
    std::filesystem::rename(temp, path, error);
    return !error;
}

}  // namespace

int trayMain(bool selfTest) {
    ConnectionGuardPtr held = acquireConnectionLock(trayMutexName(selfTest, static_cast<std::uint32_t>(::getpid())), 0);
    if (!held) return selfTest ? 2 : 0;
    int exitCode = showIcon() ? 0 : 1;
    const auto period = std::chrono::milliseconds(selfTest ? kTraySelfTestTimerMs : kTrayTimerMs);
    do {
        std::this_thread::sleep_for(period);
        if (!showIcon()) exitCode = 1;
    } while (!selfTest);
    std::error_code error;
    std::filesystem::remove(trayFile(), error);
    return exitCode;
}

}  // namespace host
