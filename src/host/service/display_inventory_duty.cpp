#include "host/service/display_inventory_duty.h"

#include <filesystem>
#include <system_error>

#include "display/v2/v2_state.h"
#include "display/virtual/adapter_cleanup.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/text/text.h"
#include "foundation/time/clocks.h"
#include "foundation/platform/thread_start.h"

namespace host {

void DeviceReportCache::storeAdapters(std::string report) {
    std::lock_guard lock(mutex_);
    adapters_ = std::move(report);
}

std::string DeviceReportCache::diagnosticsFragment(const std::function<std::string()>& usbController, std::int64_t nowMs) {
    std::string adapters;
    {
        std::lock_guard lock(mutex_);
        adapters = adapters_;
    }
    std::lock_guard lock(mutex_);
    if (!usbReadMs_ || nowMs - *usbReadMs_ > 60000) {
        try {
            usb_ = usbController ? usbController() : "unknown";
        } catch (...) {
            usb_ = "unknown";
        }
        usbReadMs_ = nowMs;
    }
    return devicesDiagnosticsJson(devicesReportJson(adapters, usb_));
}

DisplayInventoryDuty::DisplayInventoryDuty(DisplayDeviceAccess devices, std::function<std::int64_t()> steadyMs,
                                           std::function<bool(std::u16string&)> providerConfig,
                                           std::function<bool()> v2StatePending, EventLog log)
    : devices_(std::move(devices)),
      steadyMs_(std::move(steadyMs)),
      providerConfig_(std::move(providerConfig)),
      v2StatePending_(std::move(v2StatePending)),
      log_(std::move(log)) {}

void DisplayInventoryDuty::joinCleanup() {
    if (cleanupThread_.joinable()) cleanupThread_.join();
}

std::optional<DisplayInventoryPass> DisplayInventoryDuty::run(bool idle, const AdapterCleanupBridge& bridge) {
    const std::int64_t now = steadyMs_();
    // A clean-up that ended asks for the next pass at once.
    const bool again = cleanup_->runAgain.exchange(false);
    if (ran_ && now < nextRunMs_ && !again) return std::nullopt;
    ran_ = true;
    nextRunMs_ = now + kDisplayInventoryIntervalMs;
    std::u16string configuredId;
    bool selected = false;
    try {
        selected = providerConfig_ && providerConfig_(configuredId);
    } catch (...) {
        selected = false;
    }
    if (!selected) configuredId.clear();
    bool pending = false;
    try {
        pending = v2StatePending_ && v2StatePending_();
    } catch (...) {
        pending = true;  // a state that cannot be looked at may be waiting
    }
    const ExpectedDisplayNodes expected = buildExpectedDisplayNodes(selected, configuredId, devices_);
    DisplayInventoryPass pass = runDisplayInventory(expected, selected, idle, pending, devices_);
    DisplayAdapterCleanup last = DisplayAdapterCleanup::none;
    {
        std::lock_guard lock(cleanup_->mutex);
        last = cleanup_->last;
    }
    if (onReport) onReport(displayAdaptersJson(pass.summary, pass.outcome, last));
    // A failed inventory logs nothing and leaves the last outcome as it was.
    if (pass.summary) {
        const std::string key = displayInventoryKey(*pass.summary);
        if (key != lastKey_) {
            lastKey_ = key;
            if (log_) log_(displayInventoryEvent(*pass.summary));
        }
    }
    if (bridge.identity != attemptsBridge_) {
        attemptsBridge_ = bridge.identity;
        attempts_ = std::make_shared<std::atomic<std::uint32_t>>(0);
    }
    if (pass.summary && pass.outcome.empty() && pass.summary->legacy + pass.summary->duplicate > 0 &&
        attempts_->load() < kAutomaticCleanupAttempts && bridge.setMaintenanceBusy && bridge.announce) {
        std::vector<DisplayAdapterExtra> work;
        for (const DisplayAdapterExtra& e : pass.summary->extras)
            if (e.kind == DisplayAdapterKind::legacy || e.kind == DisplayAdapterKind::duplicate) work.push_back(e);
        bool claimed = false;
        try {
            joinCleanup();
            if (bridge.claimMaintenance) {
                claimed = bridge.claimMaintenance();
            } else {
                bridge.setMaintenanceBusy(true);
                claimed = true;
            }
            // A pass that lost the machine to a session is no attempt; the next pass tries again.
            if (!claimed) return pass;
            attempts_->fetch_add(1);
            cleanupThread_ = startThread(ThreadRole::adapterCleanup, [work = std::move(work), expected, devices = devices_, log = log_, bridge,
                                          shared = cleanup_, attempts = attempts_] {
                try {
                    const AutomaticAdapterCleanup run = runAutomaticAdapterCleanup(expected, work, devices, log);
                    // Only a failure is worth another try on this bridge.
                    if (run.worst != DisplayAdapterCleanup::failed) attempts->store(kAutomaticCleanupAttempts);
                    {
                        std::lock_guard lock(shared->mutex);
                        shared->last = run.worst;
                    }
                    shared->runAgain = true;
                    bridge.announce();
                } catch (...) {
                }
                try {
                    bridge.setMaintenanceBusy(false);
                } catch (...) {
                }
            });
        } catch (...) {
            // A clean-up whose thread could not start was no attempt: the next pass tries again.
            if (claimed) {
                attempts_->fetch_sub(1);
                bridge.setMaintenanceBusy(false);
            }
        }
    }
    return pass;
}

std::vector<OperationalEventValue> displayInventoryEvent(const DisplayAdapterInventory& s) {
    const bool clean = s.legacy == 0 && s.duplicate == 0 && s.unproven == 0;
    return {{"action", 273},       {"stage", 0},        {"ok", clean ? 1u : 0u},  {"expected", s.current},
            {"stale", s.legacy},   {"missingOwned", s.duplicate}, {"fallback", s.unproven}, {"items", s.foreign}};
}

std::string usbControllerStateName(int state) {
    static const char* const kNames[] = {"none", "started", "stopped", "unmarked", "foreign", "multiple", "unknown",
                                         "duplicates"};
    return state >= 0 && state < 8 ? kNames[state] : "unknown";
}

DisplayInventoryDuty serviceDisplayInventoryDuty() {
    return DisplayInventoryDuty(
        platformDisplayDeviceAccess(), [] { return steadyMilliseconds(); },
        [](std::u16string& configuredId) {
            if (!nativeDisplayProviderSelected()) return false;
            const Json config = readNativeDisplayConfig();
            const Json& id = jsonMember(&config, "deviceInstanceId");
            configuredId = id.isString() ? toWide(std::get<std::string>(id)) : std::u16string();
            return true;
        },
        [] {
            std::error_code error;
            return std::filesystem::exists(displayV2StatePath(), error) || error;
        },
        [](const std::vector<OperationalEventValue>& values) {
            appendOperationalEvent("hostAction", values.data(), values.data() + values.size(), false);
        });
}

}  // namespace host
