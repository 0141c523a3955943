#include "ui/native_reset_client.h"

#include <exception>
#include <stdexcept>

#include "accounts/console_sessions.h"
#include "broker/enrollment/enrollment.h"
#include "broker/status/service_executable.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/topology_access.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/process_facts.h"
#include "foundation/platform/windows_error.h"

namespace host {
namespace {

std::string failed(std::vector<NativeResetStep>& steps, const char* code) {
    steps.push_back({"service", code, false});
    return nativeResetResultJson(false, steps, 0);
}

struct PipeClose {
    const LocalPipeAccess& pipes;
    PipeHandle pipe;
    ~PipeClose() {
        if (pipe) pipes.io.cancelAndClose(pipe);
    }
};

// The running service's process id once it is proven to be the installed host service; 0 when not.
std::uint32_t genuineServiceProcess(const NativeResetClientAccess& access) {
    std::uint32_t error = 0;
    const ScHandle manager = access.services.openManager(kScManagerConnect, error);
    if (!manager) throw WindowsOperationError("Windows service access", error);
    const ScHandle service =
        access.services.openService(manager, kDefaultHostServiceName, kServiceQueryStatus | kServiceQueryConfig, error);
    if (!service) throw WindowsOperationError("Windows service access", error);
    ServiceStatusProcess status;
    if (!access.services.queryStatus(service, status, error) || status.currentState != kServiceRunning ||
        status.processId == 0) {
        return 0;
    }
    try {
        const std::u16string path = access.verifiedPath(service);
        const std::u16string image = access.processImagePath(status.processId);
        return !image.empty() && pathsEqualIgnoringCase(image, path) ? status.processId : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

std::string runNativeResetClient(const std::function<NativeResetConsoleResult()>& console,
                                 std::vector<NativeResetStep> steps, const NativeResetClientAccess& access) {
    const std::uint32_t servicePid = genuineServiceProcess(access);
    if (servicePid == 0) return failed(steps, "service_unavailable");
    LocalPipeOpen opened = LocalPipeOpen::unavailable;
    PipeClose close{access.pipes, access.pipes.openClient(nativeResetPipeName(servicePid), kNativeResetPipeWaitMs, opened)};
    if (!close.pipe) return failed(steps, opened == LocalPipeOpen::busy ? "service_busy" : "service_unavailable");
    // Anyone may create a pipe of that name first; only the service's own instance counts.
    const std::optional<std::uint32_t> server = access.pipes.serverProcessId(close.pipe);
    if (!server || *server != servicePid) return failed(steps, "service_unavailable");
    steps.push_back({"service", "connected", true});

    const NativeResetTransfer transfer = nativeResetTransferOf(access.pipes.io, close.pipe);
    if (!writeNativeResetMessage(transfer, kNativeResetRequestJson, kNativeResetClientWriteMs))
        return failed(steps, "protocol");
    int consoleRequests = 0;
    for (;;) {
        const std::optional<Json> message = readNativeResetMessage(transfer, kNativeResetClientReadMs);
        if (!message) return failed(steps, "protocol");
        const std::string type = jsonString(&jsonMember(&*message, "type"));
        if (type == "native.reset.console") {
            const NativeResetConsoleResult result = console();
            if (!writeNativeResetMessage(transfer, nativeResetConsoleResultJson(result), kNativeResetClientWriteMs))
                return failed(steps, "protocol");
            if (++consoleRequests >= kNativeResetConsoleRequestsMax) return failed(steps, "protocol");
            continue;
        }
        if (type == "native.reset.result") {
            std::vector<NativeResetStep> copy = steps;
            try {
                return parseNativeResetResult(*message, copy);
            } catch (const std::exception&) {
                return failed(steps, "protocol");
            }
        }
        return failed(steps, "protocol");
    }
}

NativeConsoleReenableAccess nativeConsoleReenableAccess(std::uint32_t sessionId, const NativeResetSessionAccess& session) {
    NativeConsoleReenableAccess access;
    access.eligible = [sessionId, session] {
        try {
            return sessionId != 0 && sessionId != kNoSessionId && sessionId == session.activeConsoleSessionId() &&
                   sessionId == session.activeUserSessionId() && session.sessionUnlocked(sessionId) &&
                   !session.remoteSession() && session.administrator();
        } catch (const std::exception&) {
            return false;
        }
    };
    access.queryDisplayConfig = [] {
        NativeCcdData data = queryNativeCcd(platformNativeCcdQueryAccess(), kQueryAllPaths);
        unpackVirtualModeIndices(data.paths, data.modes);
        return data;
    };
    const NativeConfigure configure = nativeCcdWireConfigure(
        [] { return queryNativeCcd(platformNativeCcdQueryAccess(), kQueryActivePaths); }, platformSetDisplayConfig);
    access.configureDisplay = [configure](const NativeCcdData& data, std::uint32_t flags) {
        return static_cast<std::uint32_t>(configure(data, flags));
    };
    access.adapterIdentity = [](DisplayConfigLuid adapter) { return queryNativeConsoleAdapterIdentity(adapter); };
    access.readProfileText = []() -> std::optional<std::string> {
        return nativeStreamProfileFileAccess((hostDataDirectory() / "private" / "native-stream-profile.json").u16string(),
                                             trustedSystemPathPredicate())
            .read();
    };
    // A value that cannot be read stays empty, and so does every value after it.
    try {
        const Json config = readNativeDisplayConfig();
        const Json& id = jsonMember(&config, "deviceInstanceId");
        access.deviceInstanceId = id.isString() ? std::get<std::string>(id) : std::string();
        access.machineUuid = readSmbiosUuid();
    } catch (const std::exception&) {
    }
    return access;
}

std::string nativeRecoveryResetRpc(const Json& request, const NativeResetSessionAccess& session,
                                   const std::function<std::string(std::uint32_t, std::vector<NativeResetStep>)>& connect) {
    std::vector<NativeResetStep> steps;
    const Json& confirmed = jsonMember(&request, "confirmed");
    if (!confirmed.isBool() || !std::get<bool>(confirmed)) {
        steps.push_back({"confirm", "confirmation_required", false});
        return nativeResetResultJson(false, steps, 0);
    }
    steps.push_back({"confirm", "confirmed", true});
    std::string where = "remote_session";
    std::uint32_t id = kNoSessionId;
    try {
        const std::optional<std::uint32_t> own = session.processSessionId();
        if (own && !session.remoteSession()) {
            id = *own;
            where = "not_console";
            if (id == session.activeConsoleSessionId()) where = session.sessionUnlocked(id) ? "console" : "locked";
        }
    } catch (const std::exception&) {
        where = "remote_session";
    }
    steps.push_back({"session", where, where == "console"});
    if (where != "console") return nativeResetResultJson(false, steps, 0);
    return connect(id, steps);
}

std::string nativeRecoveryResetRpc(const Json& request) {
    const NativeResetSessionAccess session = platformNativeResetSessionAccess();
    return nativeRecoveryResetRpc(request, session, [&session](std::uint32_t id, std::vector<NativeResetStep> steps) {
        // The display world is read anew for every console request of the service.
        const auto console = [id, &session] { return reenableConsoleDisplay(nativeConsoleReenableAccess(id, session)); };
        return runNativeResetClient(console, std::move(steps), platformNativeResetClientAccess());
    });
}

NativeResetClientAccess platformNativeResetClientAccess() {
    NativeResetClientAccess access;
    access.services = platformServiceControlAccess();
    access.verifiedPath = [](const ScHandle& service) { return verifiedServiceExecutablePath(service); };
    access.processImagePath = serviceProcessImagePath;
    access.pipes = platformNativeResetPipeAccess();
    return access;
}

NativeResetSessionAccess platformNativeResetSessionAccess() {
    NativeResetSessionAccess session;
    const ConsoleSessionApi api = platformConsoleSessionApi();
    session.processSessionId = api.processSessionId;
    session.activeConsoleSessionId = api.activeConsoleSessionId;
    session.activeUserSessionId = [] { return activeUserSessionId(); };
    session.sessionUnlocked = [](std::uint32_t id) { return isSessionUnlocked(id); };
    session.remoteSession = [] { return ownSessionIsRemote(); };
    session.administrator = [] { return isProcessAdministrator(); };
    return session;
}

}  // namespace host
