// Control of the host service from other processes (start, stop, reload, host check) and the
// service state query, through the service control manager; plus the service side of the same
// manager (dispatcher, control handler registration, status reports) that the service main uses.
// On Linux the manager is a small simulation: see linux/simulated_scm.h for its files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// Service states and controls as the service control manager numbers them.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceContinuePending = 5;
inline constexpr std::uint32_t kServicePausePending = 6;
inline constexpr std::uint32_t kServicePaused = 7;

inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
inline constexpr std::uint32_t kServiceControlSessionChange = 14;
// User controls: reload the registration, and re-check drive and print availability.
inline constexpr std::uint32_t kServiceControlReload = 128;
inline constexpr std::uint32_t kServiceControlHostCheck = 129;

inline constexpr std::uint32_t kServiceAcceptStop = 0x1;
inline constexpr std::uint32_t kServiceAcceptShutdown = 0x4;
inline constexpr std::uint32_t kServiceAcceptSessionChange = 0x80;

// Access rights asked of the manager and of the service.
inline constexpr std::uint32_t kScManagerConnect = 0x0001;
inline constexpr std::uint32_t kScManagerEnumerate = 0x0004;
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServiceUserDefinedControl = 0x0100;

// Windows errors the service requests branch on or report.
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDisabled = 1058;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceCannotAcceptControl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorProcessAborted = 1067;

// The fixed name the host service is installed under unless setup chose another ("--name").
inline constexpr char16_t kDefaultHostServiceName[] = u"ZorvaneHost";

// What SERVICE_STATUS_PROCESS holds.
struct ServiceStatusProcess {
    std::uint32_t serviceType = 0x10;  // own process
    std::uint32_t currentState = 0;
    std::uint32_t controlsAccepted = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
    std::uint32_t processId = 0;
};

// One installed service as an enumeration of the manager reports it.
struct InstalledService {
    std::u16string name;
    std::u16string binaryPath;  // the command line the manager starts
    std::uint32_t currentState = 0;
    std::uint32_t processId = 0;
};

// An open manager or service handle; closing is the holder's last owner's job.
using ScHandle = std::shared_ptr<void>;

// The client calls of the service control manager. Each failing call answers false or an empty
// handle and stores the Windows error in `error`.
struct ServiceControlAccess {
    std::function<bool()> isAdministrator;
    std::function<ScHandle(std::uint32_t access, std::uint32_t& error)> openManager;
    std::function<ScHandle(const ScHandle& manager, const std::u16string& name,
                           std::uint32_t access, std::uint32_t& error)>
        openService;
    std::function<bool(const ScHandle& service, std::uint32_t control, std::uint32_t& error)>
        controlService;
    std::function<bool(const ScHandle& service, std::uint32_t& error)> startService;
    std::function<bool(const ScHandle& service, ServiceStatusProcess& status,
                       std::uint32_t& error)>
        queryStatus;
    // Every installed own-process service with its state and process id, and its command line
    // when asked for (that costs one more query per service).
    std::function<bool(const ScHandle& manager, bool withCommandLines,
                       std::vector<InstalledService>& services, std::uint32_t& error)>
        enumerateServices;
    // QueryServiceConfigW's command line of one service; empty when it cannot be read.
    std::function<std::u16string(const ScHandle& manager, const std::u16string& name)> commandLineOf;
    std::function<std::u16string()> executablePath;
    // WTSQuerySessionInformationW(WTSSessionInfoEx) on the local server: the returned bytes
    // (the buffer is freed by the binding), no value when the call failed.
    std::function<std::optional<std::vector<unsigned char>>(std::uint32_t sessionId)>
        querySessionInfoEx;
};

ServiceControlAccess platformServiceControlAccess();

// Answer of queryServiceRunning. known: the manager was opened and the service opened or found
// missing; answered: its status was read or it does not exist; error: Windows error of the
// failed step (0 on success and for a missing service).
struct ServiceQueryResult {
    bool known = false;
    bool answered = false;
    bool installed = false;
    bool running = false;
    std::uint32_t state = 0;
    std::uint32_t error = 0;
};

// control kServiceControlStop stops the service, any other value starts it; neither waits.
// Stopping a stopped service and starting a running one succeed silently. Throws
// "Administrator approval is required to change machine settings", WindowsOperationError
// "Windows service access", "Stop host service" or "Start host service".
void startOrStopService(const std::u16string& name, std::uint32_t control);
void startOrStopService(const ServiceControlAccess& access, const std::u16string& name,
                        std::uint32_t control);

// Asks the host service (hostServiceName) to reload its registration (user control 128).
// Throws like startOrStopService, or WindowsOperationError "Reload host service" (1062 when
// the service is not running).
void requestServiceReload();
void requestServiceReload(const ServiceControlAccess& access);

// The reload that follows a stored change (a registration, a recovered display): asked of a
// running service, and no failure when no service runs to be told, since a service loads what is
// stored as it starts. False, without throwing, when the service is not installed (1060), is
// starting or stopping and takes no control (1061), or is not running (1062); true when it was
// asked. Every other failure throws as requestServiceReload does.
bool requestRunningServiceReload();
bool requestRunningServiceReload(const ServiceControlAccess& access);

// Asks the host service to re-check drive and print availability and announce its
// capabilities again (user control 129); false when the control cannot be delivered.
// Throws only for the administrator check.
bool requestServiceCheck();
bool requestServiceCheck(const ServiceControlAccess& access);

// The service's state; never throws.
ServiceQueryResult queryServiceRunning(const std::u16string& name);
ServiceQueryResult queryServiceRunning(const ServiceControlAccess& access,
                                       const std::u16string& name);

// The name the host service runs under. Inside the service process it is the name the service
// was started with (setRunningServiceName). In any other process: "ZorvaneHost" when a service
// of that name is installed; otherwise the one installed service whose command line starts this
// executable with "--service"; "ZorvaneHost" when there is none or more than one. Never throws.
std::u16string hostServiceName();
std::u16string hostServiceName(const ServiceControlAccess& access);

// Called once by the service process before it reports to the manager.
void setRunningServiceName(const std::u16string& name);
// The name recorded by setRunningServiceName; empty outside the service process.
std::u16string runningServiceName();

// The service whose process is processId, when the manager lists one (name, state and its
// command line). Used by a worker to check the process behind its pipe.
std::optional<InstalledService> serviceOfProcess(std::uint32_t processId);
std::optional<InstalledService> serviceOfProcess(const ServiceControlAccess& access,
                                                 std::uint32_t processId);

// The extended session record (WTSINFOEXW) as WTSQuerySessionInformationW(WTSSessionInfoEx)
// returns it: the level, 4 bytes of padding (the level-1 record holds 64-bit times), then
// WTSINFOEX_LEVEL1_W with the session id, the connection state and the lock flags. The Windows
// build checks these against the structure's own layout.
inline constexpr std::size_t kSessionInfoExBytes = 232;
inline constexpr std::size_t kSessionInfoExLevelOffset = 0;
inline constexpr std::size_t kSessionInfoExSessionIdOffset = 8;
inline constexpr std::size_t kSessionInfoExStateOffset = 12;
inline constexpr std::size_t kSessionInfoExFlagsOffset = 16;
inline constexpr std::uint32_t kSessionStateLock = 0;     // WTS_SESSIONSTATE_LOCK
inline constexpr std::uint32_t kSessionStateUnlock = 1;   // WTS_SESSIONSTATE_UNLOCK
inline constexpr std::uint32_t kSessionStateUnknown = 0xFFFFFFFFu;

// Whether a service's command line starts `executable` (compared without regard to case on
// Windows, where file names are).
bool serviceRunsExecutable(std::u16string_view commandLine, const std::u16string& executable);

// Whether a session is unlocked: its extended session record (at least 232 bytes, level 1)
// reports WTS_SESSIONSTATE_UNLOCK in its session flags. False for session 0xFFFFFFFF (without asking) and on any
// failure.
bool isSessionUnlocked(std::uint32_t sessionId);
bool isSessionUnlocked(const ServiceControlAccess& access, std::uint32_t sessionId);
// The same test for the console hand-off's session entries, which also refuse a record over
// 8192 bytes.
inline constexpr std::size_t kSessionInfoExMaxBytes = 8192;
bool isTransferSessionUnlocked(std::uint32_t sessionId);
bool isTransferSessionUnlocked(const ServiceControlAccess& access, std::uint32_t sessionId);

// --- Service side ----------------------------------------------------------------------------

// A control as the handler receives it. sessionId is the session of a SESSIONCHANGE (0 else).
struct ServiceControlEvent {
    std::uint32_t control = 0;
    std::uint32_t eventType = 0;
    std::uint32_t sessionId = 0;
};

// Returns NO_ERROR (0) or a Windows error for the manager. Runs on the dispatcher's thread.
using ServiceControlHandler = std::function<std::uint32_t(const ServiceControlEvent&)>;

using ServiceStatusHandle = std::shared_ptr<void>;

// The calls a service process makes of the manager, mirroring StartServiceCtrlDispatcherW,
// RegisterServiceCtrlHandlerExW and SetServiceStatus.
struct ServiceHostAccess {
    // Connects to the manager and blocks until the service has reported STOPPED; serviceMain
    // runs on a thread of its own with the name the manager started the service under. False
    // with error 1063 when the process was not started by the manager.
    std::function<bool(const std::u16string& name,
                       std::function<void(const std::u16string& startedName)> serviceMain,
                       std::uint32_t& error)>
        runDispatcher;
    std::function<ServiceStatusHandle(const std::u16string& name, ServiceControlHandler handler,
                                      std::uint32_t& error)>
        registerHandler;
    std::function<bool(const ServiceStatusHandle& handle, const ServiceStatusProcess& status,
                       std::uint32_t& error)>
        setStatus;
};

ServiceHostAccess platformServiceHostAccess();

}  // namespace host
