#include "host/worker/display/worker_recovery.h"

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/profile/logon_scope.h"
#include "display/profile/process_identity.h"
#include "display/recovery/expired/expired_console_evaluation.h"
#include "display/recovery/expired/expired_console_proof.h"
#include "display/recovery/recovery_files.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/foreign_binding.h"
#include "display/topology/topology_access.h"
#include "display/virtual/native/native_display_service.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/files/data_dir.h"
#include "foundation/text/text.h"
#include "foundation/time/clocks.h"
#include "host/worker/worker_bind.h"
#include "host/worker/display/worker_profile.h"

namespace host {
namespace {

std::filesystem::path privateFolder() { return hostDataDirectory() / "private"; }
std::u16string privateFile(const char* name) { return (privateFolder() / name).u16string(); }

std::string configuredDeviceId() {
    const Json config = readNativeDisplayConfig();
    return jsonString(&jsonMember(&config, "deviceInstanceId"));
}

// The service process the worker is bound to, held for one restore and closed after it.
struct RetainedService {
    explicit RetainedService(std::uint64_t handle) : handle(handle) {}
    ~RetainedService() { closeProcessHandle(static_cast<std::uintptr_t>(handle)); }
    RetainedService(const RetainedService&) = delete;
    RetainedService& operator=(const RetainedService&) = delete;
    std::uint64_t handle;
};

}  // namespace

RetirementObserveAccess workerRetirementObserveAccess(InteractiveWorkerState& state) {
    const WorkerProfilePlatform platform = workerProfilePlatform(state);
    const JournalTrust trusted = trustedSystemPathPredicate();
    RetirementObserveAccess a;
    a.workerSession = platform.console.sessionId;
    a.sessionReady = platform.sessionReady;
    a.boundProfile = [trusted](const std::string& deviceInstanceId) -> std::optional<NativeStreamProfileRecord> {
        const auto text = nativeStreamProfileFileAccess(privateFile("native-stream-profile.json"), trusted).read();
        if (!text) return std::nullopt;
        NativeStreamProfileRecord record = parseNativeStreamProfile(*text);
        if (record.deviceInstanceId != deviceInstanceId) throw std::runtime_error("native_stream_journal_invalid");
        return record;
    };

    RetirementHookFacts facts;
    facts.privateFolder = privateFolder().u16string();
    facts.trusted = trusted;
    const auto service = static_cast<std::uintptr_t>(state.serviceHandle);
    facts.serviceIdentity = service != 0 ? processIdentity(service) : NativeStreamProcessIdentity{};
    facts.serviceStillBound = [service, identity = facts.serviceIdentity] {
        return service != 0 && processRunning(service) && processIdentity(service) == identity;
    };
    facts.workerIdentity = currentProcessIdentity();
    facts.probe = [](const NativeStreamProcessIdentity& p) { return processStateOf(p); };
    RetirementJournalHooks hooks = retirementJournalHooks(std::move(facts));
    a.retirementCheck = std::move(hooks.retirementCheck);
    a.retiredProfile = std::move(hooks.retiredProfile);
    a.expiredConsoleProof = std::move(hooks.expiredConsoleProof);

    a.scopeFromBaseline = platform.scopeFromBaseline;
    a.readMachineUuid = platform.readMachineUuid;
    a.adapterIdentity = platform.adapterIdentity;
    a.configuredDeviceId = [] { return configuredDeviceId(); };
    a.queryTopology = [] { return platformNativeTopologyAccess([] { return true; }).query(); };
    return a;
}

ExpiredRestoreRequestAccess workerExpiredRestoreAccess(InteractiveWorkerState& state) {
    const WorkerProfilePlatform platform = workerProfilePlatform(state);
    const JournalTrust trusted = trustedSystemPathPredicate();
    const WorkerConsoleAccess console = platform.console;
    // The worker may change this profile's console: the worker's own check and the profile's logon.
    const auto mayOperate = [&state, console](const NativeStreamProfileRecord& profile) {
        try {
            return !state.stopFlag.load() && nativeDisplayModeEnabled() && console.sessionId == profile.session &&
                   workerConsoleCheck(console, true) && profile.scope.matches(recoveryScopeForCurrentProcess());
        } catch (...) {
            return false;
        }
    };
    const std::u16string historyFolder = (privateFolder() / "native-stream-expired-history").u16string();
    auto retained = std::make_shared<std::shared_ptr<RetainedService>>();

    ExpiredRestoreRequestAccess a;
    a.profileJournal = nativeStreamProfileFileAccess(privateFile("native-stream-profile.json"), trusted);
    a.configuredDeviceId = [] { return configuredDeviceId(); };
    a.machineUuid = platform.readMachineUuid;
    a.workerSession = [console]() -> std::optional<std::uint32_t> {
        if (console.sessionId == 0xFFFFFFFFu) return std::nullopt;
        return console.sessionId;
    };
    a.mayOperate = mayOperate;
    a.historyFolderReady = [historyFolder] {
        return platformRecoveryFileSystem().createDirectory(historyFolder) && isTrustedSystemPath(historyFolder);
    };
    a.retainExecutor = [&state, retained] {
        *retained = std::make_shared<RetainedService>(retainServiceQueryHandle(state.serviceHandle));
        return NativeStreamExpiredConsoleExecutor{processIdentity(static_cast<std::uintptr_t>((*retained)->handle)),
                                                  currentProcessIdentity()};
    };
    a.transaction = [&state, platform, trusted, mayOperate, historyFolder, retained](
                        const NativeStreamProfileRecord& profile, const NativeStreamExpiredConsoleExecutor& executor,
                        std::int64_t deadlineMs) {
        const std::shared_ptr<RetainedService> service = *retained;
        auto topology = std::make_shared<NativeTopologyAccess>(platformNativeTopologyAccess([] { return true; }));
        const auto operate = [mayOperate, profile] { return mayOperate(profile); };

        NativeStreamExpiredConsoleTransactionAccess t;
        t.expiredConsoleJournal =
            nativeStreamExpiredConsoleFileAccess(privateFile("native-stream-expired-console.json"), trusted);
        t.profileJournal = nativeStreamProfileFileAccess(privateFile("native-stream-profile.json"), trusted);
        t.launchJournal = nativeStreamLaunchFileAccess(privateFile("native-stream-launch.json"), trusted);
        t.historyJournal = [historyFolder, trusted](const std::string& sha256) {
            return nativeStreamExpiredConsoleHistoryAccess(historyFolder, sha256, trusted);
        };
        t.observe = [operate, topology, scopeOf = platform.scopeFromBaseline, uuid = platform.readMachineUuid] {
            if (!operate()) throw std::runtime_error("native_stream_expired_console_unverified");
            NativeStreamExpiredConsoleObservation o;
            o.ccd = topology->query();
            NativeTopologyBaseline everyPathForeign;
            everyPathForeign.ccd = compactActiveCcd(o.ccd);
            o.scope = scopeOf(everyPathForeign);
            o.machineUuid = uuid();
            return o;
        };
        t.adapterIdentity = platform.adapterIdentity;
        t.foreignBinding = [](const DisplayConfigPath& path) { return describeForeignPath(path); };

        ExpiredAuthorityExchange exchange;
        exchange.executor = executor;
        exchange.mayOperate = operate;
        exchange.serviceRunning = [service] {
            return service && processRunning(static_cast<std::uintptr_t>(service->handle));
        };
        exchange.randomHex = [] { return toUtf8(randomHexToken()); };
        exchange.send = [&state](const std::string& text) { return writeWorkerText(state, text); };
        auto deadline = std::make_shared<PipeDeadline>(deadlineMs);
        exchange.receive = [&state, deadline](std::int64_t timeoutMs) -> std::optional<std::string> {
            bool isText = false;
            std::vector<std::uint8_t> payload;
            if (!readPipeMessage(state.io, state.pipe, isText, payload, state.stopFlag, timeoutMs, deadline.get(),
                                 nullptr) ||
                !isText || payload.size() > kExpiredProofCap) {
                return std::nullopt;
            }
            return std::string(payload.begin(), payload.end());
        };
        t.authority = [exchange](const NativeStreamExpiredConsoleAuthorityRequest& request) {
            return requestExpiredConsoleProof(exchange, request);
        };
        t.applyTopology = [topology](const NativeCcdData& ccd, std::uint32_t flags) {
            return topology->configure(ccd, flags);
        };
        t.now = [] { return machineTickMilliseconds(); };
        t.privateJournals = privateJournalAccesses(privateFolder().u16string(), trusted);
        t.buildLedger = [](const NativeStreamProfileRecord& p, const NativeStreamLaunchReceipt& l,
                           const std::vector<NativeStreamExpiredConsolePrivateSnapshot>& s) {
            return deriveExpiredConsoleLedger(p, l, s);
        };
        return t;
    };
    a.steadyNow = [] { return steadyMilliseconds(); };
    a.send = [&state](const std::string& text) { return writeWorkerText(state, text); };
    return a;
}

void installWorkerRecovery(InteractiveWorkerState& state) {
    state.observeRetirement = [&state](const Json& message) {
        RetirementObserver observer(workerRetirementObserveAccess(state));
        return observer.observe(message);
    };
    state.restoreExpiredConsole = [&state](const Json& message) {
        return serveExpiredConsoleRestore(workerExpiredRestoreAccess(state), message);
    };
}

}  // namespace host
