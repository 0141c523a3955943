// Whether printing can work on this machine: the cached check of the spooler, the PDF driver
// and the TCP/IP port monitor that the host capabilities carry; the Spooler service's state and
// the settings program's "startPrintSpooler" action; and the device readiness report.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace host {

inline constexpr char kPrintSpoolerUnavailable[] = "print_spooler_unavailable";
inline constexpr char kPrintDriverUnavailable[] = "print_driver_unavailable";
inline constexpr std::uint64_t kPrintAvailableTtlMs = 600000;
inline constexpr std::uint64_t kPrintUnavailableTtlMs = 60000;

// An open spooler process (SYNCHRONIZE); `ended` waits on it with a zero time-out.
using SpoolerProcess = std::shared_ptr<void>;

struct PrintAvailabilityProbes {
    std::function<std::uint32_t()> spoolerProcessId;
    std::function<SpoolerProcess(std::uint32_t processId)> openSpoolerProcess;  // null on failure
    std::function<bool(const SpoolerProcess& process)> processEnded;  // signalled, or the wait failed
    std::function<bool()> pdfDriverInstalled;
    std::function<bool()> tcpPortMonitorInstalled;
};
PrintAvailabilityProbes nativePrintAvailabilityProbes();

struct PrintAvailabilityCache {
    std::mutex lock;
    SpoolerProcess spoolerProcess;
    bool checked = false;
    std::uint64_t checkedAt = 0;
    const char* reason = "";
};

// Evaluates, or answers from the cache while it is fresh: 600 s while available with a held
// spooler process, else 60 s; a forced check or an ended spooler process re-evaluates at once.
const char* evaluatePrintAvailability(PrintAvailabilityCache& cache, const PrintAvailabilityProbes& probes,
                                      std::uint64_t nowMs, bool force);

// The process's cache; consumes printReadinessRefresh. Empty text when printing is available.
const char* printRedirectionState();

// ---- The Spooler service. ----

// What the service control manager says of "Spooler".
struct SpoolerServiceFacts {
    bool managerOpened = false;
    bool serviceOpened = false;
    std::uint32_t openError = 0;  // of the service open
    bool statusRead = false;
    std::uint32_t state = 0;
    bool configRead = false;
    std::uint32_t startType = 0;
};
inline constexpr std::uint32_t kServiceDisabledStartType = 4;

struct SpoolerServiceAccess {
    std::function<SpoolerServiceFacts()> query;
    std::function<std::uint32_t()> start;  // StartServiceW: 0 or the Win32 error
};
SpoolerServiceAccess nativeSpoolerServiceAccess();

// "running", "stopped", "starting", "disabled", "missing" or "unknown".
const char* spoolerServiceState(const SpoolerServiceFacts& facts);
const char* spoolerServiceState();
std::uint32_t startSpoolerService();

struct PrintSpoolerControl {
    std::function<std::string()> state;
    std::function<std::uint32_t()> start;
    std::function<void()> pause;  // 500 ms
};
// {"state":S,"error":E}: starts a stopped spooler and waits at most 40 pauses for it.
std::string startPrintSpooler(const PrintSpoolerControl& control);

// ---- The device readiness report. ----

struct DeviceReadiness {
    bool winFspInstalled = false;
    bool winFspPackage = false;
    std::string webClient = "unknown";
    bool usbSupported = false;
    bool usbPackage = false;
    std::string usbController = "unknown";
    std::optional<std::string> printReason;
    std::string spoolerState = "unknown";
    std::string audioOutput = "unknown";
};
std::string deviceReadinessJson(const DeviceReadiness& readiness);

// The drive group's checks, handed in by the caller because the drive redirection sits beside
// printing: isWinFspInstalled, the WebClient service's state number (0 absent, 1 disabled, 2
// stopped, 3 running, 4 other) and winFspInstallerPath.
struct DriveReadinessChecks {
    std::function<bool()> winFspInstalled;
    std::function<std::uint32_t()> webClientState;
    std::function<std::u16string()> installerPath;
};
// Fills the drive group; a check that throws leaves the rest of its group unread.
void readDriveReadiness(DeviceReadiness& readiness, const DriveReadinessChecks& checks);

// The USB group's checks, handed in by the caller because USB redirection sits above printing:
// the platform check (isUsbPlatformSupported), the driver package's presence (the driver
// table's packagePresent) and the controller owner's name (controllerOwnerName of
// usbControllerState).
struct UsbReadinessChecks {
    std::function<bool()> platformSupported;
    std::function<bool()> packagePresent;
    std::function<std::string()> controller;
};
// Fills the USB group in that order; a check that throws leaves the rest of its group unread.
void readUsbReadiness(DeviceReadiness& readiness, const UsbReadinessChecks& checks);

// Everything the readiness report reads beside the printers, which it reads itself: the drive
// and USB groups' checks and the audio output ("present", "absent", "remote" or "unknown").
struct DeviceReadinessSources {
    DriveReadinessChecks drives;
    UsbReadinessChecks usb;
    std::function<std::string()> audioOutput;
};
// Each group on its own: one that throws keeps the values it has and the next is read.
std::string collectDeviceReadiness(const DeviceReadinessSources& sources);

}  // namespace host
