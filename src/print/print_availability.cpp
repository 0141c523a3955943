#include "print/print_availability.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "foundation/time/clocks.h"
#include "foundation/text/json.h"
#include "print/spooler_access.h"
#include "print/spooler_recovery.h"

namespace host {

const char* evaluatePrintAvailability(PrintAvailabilityCache& cache, const PrintAvailabilityProbes& probes,
                                      std::uint64_t nowMs, bool force) {
    std::lock_guard<std::mutex> lock(cache.lock);
    const bool ended = cache.spoolerProcess && probes.processEnded(cache.spoolerProcess);
    const std::uint64_t ttl = (cache.reason[0] == '\0' && cache.spoolerProcess) ? kPrintAvailableTtlMs : kPrintUnavailableTtlMs;
    if (!force && !ended && cache.checked && nowMs >= cache.checkedAt && nowMs - cache.checkedAt < ttl) return cache.reason;
    cache.checked = true;
    cache.checkedAt = nowMs;
    const std::uint32_t pid = probes.spoolerProcessId();
    cache.spoolerProcess = pid != 0 ? probes.openSpoolerProcess(pid) : nullptr;
    if (pid == 0) cache.reason = kPrintSpoolerUnavailable;
    else if (probes.tcpPortMonitorInstalled() && probes.pdfDriverInstalled()) cache.reason = "";
    else cache.reason = kPrintDriverUnavailable;
    return cache.reason;
}

const char* printRedirectionState() {
    static const PrintAvailabilityProbes probes = nativePrintAvailabilityProbes();
    static PrintAvailabilityCache cache;
    const bool force = printReadinessRefresh.exchange(false);
    return evaluatePrintAvailability(cache, probes, static_cast<std::uint64_t>(steadyMilliseconds()), force);
}

const char* spoolerServiceState(const SpoolerServiceFacts& facts) {
    constexpr std::uint32_t kRunning = 4, kStopped = 1, kDoesNotExist = 1060;
    if (!facts.managerOpened) return "unknown";
    if (!facts.serviceOpened) return facts.openError == kDoesNotExist ? "missing" : "unknown";
    if (!facts.statusRead) return "unknown";
    if (facts.state == kRunning) return "running";
    if (!facts.configRead) return "unknown";
    if (facts.startType == kServiceDisabledStartType) return "disabled";
    return facts.state == kStopped ? "stopped" : "starting";
}

const char* spoolerServiceState() { return spoolerServiceState(nativeSpoolerServiceAccess().query()); }

std::uint32_t startSpoolerService() { return nativeSpoolerServiceAccess().start(); }

std::string startPrintSpooler(const PrintSpoolerControl& control) {
    std::string state = control.state();
    std::string error;
    if (state == "stopped") {
        const std::uint32_t code = control.start();
        if (code != 0 && code != 1056) {
            error = code == 1058 ? "print_spooler_disabled" : "print_spooler_start_failed";
        } else {
            for (int i = 0; i < 40; ++i) {
                state = control.state();
                if (state != "starting" && state != "stopped") break;
                control.pause();
            }
        }
        if (error.empty() && state != "running") error = "print_spooler_start_failed";
        if (!error.empty()) state = control.state();
    } else if (state != "running") {
        error = state == "disabled" ? "print_spooler_disabled" : "print_spooler_unavailable";
    }
    return "{\"state\":" + jsonQuote(state) + ",\"error\":" + jsonQuote(error) + "}";
}

std::string deviceReadinessJson(const DeviceReadiness& r) {
    auto allowed = [](const std::string& value, std::initializer_list<const char*> list) -> std::string {
        for (const char* item : list) {
            if (value == item) return value;
        }
        return "unknown";
    };
    auto b = [](bool v) { return v ? "true" : "false"; };
    const std::string printReason =
        r.printReason ? allowed(*r.printReason, {"", kPrintSpoolerUnavailable, kPrintDriverUnavailable}) : "unknown";
    return std::string("{\"schema\":1,\"drives\":{\"winfsp\":") + b(r.winFspInstalled) + ",\"package\":" +
           b(r.winFspPackage) + ",\"webClient\":\"" + allowed(r.webClient, {"usable", "disabled", "missing"}) +
           "\"},\"usb\":{\"supported\":" + b(r.usbSupported) + ",\"package\":" + b(r.usbPackage) +
           ",\"controller\":\"" +
           allowed(r.usbController, {"none", "started", "stopped", "unmarked", "duplicates", "foreign", "multiple"}) +
           "\"},\"printers\":{\"reason\":\"" + printReason + "\",\"spooler\":\"" +
           allowed(r.spoolerState, {"running", "stopped", "starting", "disabled", "missing"}) +
           "\"},\"audio\":{\"output\":\"" + allowed(r.audioOutput, {"present", "absent", "remote"}) + "\"}}";
}

void readDriveReadiness(DeviceReadiness& r, const DriveReadinessChecks& checks) {
    try {
        r.winFspInstalled = checks.winFspInstalled();
        const std::uint32_t state = checks.webClientState();
        r.webClient = state == 0 ? "missing" : state == 1 ? "disabled" : "usable";
    } catch (...) {
    }
    try {
        std::error_code error;
        r.winFspPackage = std::filesystem::is_regular_file(std::filesystem::path(checks.installerPath()), error);
    } catch (...) {
    }
}

void readUsbReadiness(DeviceReadiness& r, const UsbReadinessChecks& checks) {
    try {
        r.usbSupported = checks.platformSupported();
        r.usbPackage = checks.packagePresent();
        r.usbController = checks.controller();
    } catch (...) {
    }
}

std::string collectDeviceReadiness(const DeviceReadinessSources& sources) {
    DeviceReadiness r;
    readDriveReadiness(r, sources.drives);
    readUsbReadiness(r, sources.usb);
    try {
        if (spoolerProcessId() == 0) {
            r.printReason = kPrintSpoolerUnavailable;
        } else {
            const PrintSpoolerAccess spooler = nativePrintSpoolerAccess();
            r.printReason = spooler.tcpPortMonitorInstalled() && spooler.pdfDriverInstalled() ? "" : kPrintDriverUnavailable;
        }
        r.spoolerState = spoolerServiceState();
    } catch (...) {
    }
    try {
        r.audioOutput = sources.audioOutput();
    } catch (...) {
    }
    return deviceReadinessJson(r);
}

}  // namespace host
