#include "display/virtual/worker/worker_display_v2_access.h"

#include <chrono>
#include <map>
#include <memory>
#include <utility>
#include <thread>

#include "display/topology/topology_access.h"
#include "display/virtual/driver/device_inventory.h"
#include "display/virtual/native/native_display_service.h"
#include "display/virtual/native/native_display_state.h"
#include "display/v2/v2_requests.h"
#include "display/v2/v2_state.h"
#include "foundation/text/text.h"
#include "foundation/time/clocks.h"

namespace host {
namespace {

constexpr std::size_t kMaxReplyBytes = 65536;

std::string freshNonce() { return toUtf8(randomHexToken()); }

}  // namespace

bool displayV2SizeSupported(std::uint32_t width, std::uint32_t height) {
    return width >= 320 && width <= 7680 && height >= 200 && height <= 4320 &&
           std::uint64_t{width} * height <= 33177600u;
}

std::vector<NativeDisplayTarget> readOwnedTargets(std::uint32_t servicePid) {
    return parseNativeDisplayTargets(readNativeDisplayStateFor(servicePid));
}


namespace {

// What both worker tables share: Windows's display configuration, the published owned
// monitors, display-v2.state, the adapter filter and the size test.
DisplayV2Access sharedWorkerAccess(const WorkerDisplayV2Binding& binding) {
    DisplayV2Access a = defaultDisplayV2Access();
    const NativeTopologyAccess topology = platformNativeTopologyAccess([] { return true; });
    a.queryCcd = topology.query;
    a.configure = topology.configure;
    const std::uint32_t servicePid = binding.servicePid;
    a.readTargets = [servicePid] { return readOwnedTargets(servicePid); };
    // The session's owned monitors replace every other display while it streams.
    a.skipForeignAdapter = [](DisplayConfigLuid) { return true; };
    // The display helper's retired display is neither recorded nor put back. The record, the
    // identity check and the restore plan ask for every path of the machine, so each adapter's
    // device is looked up once per table.
    if (nativeDisplayProviderSelected()) {
        auto resolve = legacyRetiredResolver([](DisplayConfigLuid luid) { return queryNativeConsoleAdapterIdentity(luid); },
                                             platformDisplayDeviceAccess().helperDeviceInstance);
        auto known = std::make_shared<std::pair<std::mutex, std::map<std::pair<std::int32_t, std::uint32_t>, bool>>>();
        a.isRetiredAdapter = [resolve = std::move(resolve), known](DisplayConfigLuid luid) {
            const std::pair<std::int32_t, std::uint32_t> key{luid.HighPart, luid.LowPart};
            {
                std::lock_guard lock(known->first);
                if (const auto it = known->second.find(key); it != known->second.end()) return it->second;
            }
            const bool retired = resolve(luid);
            std::lock_guard lock(known->first);
            known->second.emplace(key, retired);
            return retired;
        };
    }
    a.store = displayV2FileStore(displayV2StatePath().u16string(), trustedSystemPathPredicate());
    if (nativeDisplayModeEnabled()) a.sizeSupported = displayV2SizeSupported;
    return a;
}

// The request binding, read afresh at each request: a message that is not the answer goes to
// otherMessage (none: it ends the request).
DisplayV2RequestChannel requestChannel(const WorkerDisplayV2Binding& binding,
                                       const std::function<bool(const Json&)>& otherMessage, std::uint32_t timeoutMs) {
    DisplayV2RequestChannel c;
    c.send = [binding](const std::string& text) {
        return writePipeMessage(binding.io, binding.pipe, true, std::vector<std::uint8_t>(text.begin(), text.end()),
                                *binding.stopFlag, *binding.writeMutex, nullptr);
    };
    // Whatever the service sends meanwhile arrives here too (a clipboard packet as large as any
    // control message), so the reply bound is the control message bound, not the plain reply's.
    c.receive = [binding](std::uint32_t waitMs) {
        return readServiceReply(binding.io, binding.pipe, *binding.stopFlag, waitMs, kMaxReplyBytes);
    };
    c.otherMessage = otherMessage;
    c.timeoutMs = timeoutMs;
    c.now = machineTickMilliseconds;
    c.parseTargets = [](const Json& snapshot) { return parseNativeDisplayTargets(snapshot); };
    return c;
}

}  // namespace

DisplayV2Access workerDisplayV2Access(const WorkerDisplayV2Binding& binding,
                                      const std::optional<NativeConsoleModelProof>& proof) {
    DisplayV2Access a = sharedWorkerAccess(binding);
    auto channel = [binding] {
        const std::int32_t timeout = binding.requestTimeoutMs ? std::max(*binding.requestTimeoutMs, 0) : 5000;
        return requestChannel(binding, binding.otherMessage, static_cast<std::uint32_t>(timeout));
    };
    a.resizeOutput = [channel](const std::string& id, std::uint32_t width, std::uint32_t height) {
        return requestDisplayV2Size(freshNonce(), id, width, height, channel());
    };
    a.resizeOutputs = [channel](std::span<const DisplayV2Output> outputs) {
        return requestDisplayV2Sizes(freshNonce(), outputs, channel());
    };
    if (proof && binding.adapterIdentity && binding.machineUuid) {
        a.findConsole = [proof = *proof, binding](const NativeCcdData& ccd,
                                                  std::span<const NativeDisplayTarget> owned) -> std::optional<DisplayV2Console> {
            const NativeCcdData active = activeCcdSubset(ccd, {});
            const bool remote = binding.remoteSession && binding.remoteSession();
            const ConsoleIdentityResolution found = resolveConsoleIdentity(proof, binding.machineUuid(), remote, active.paths,
                                                                           owned, binding.adapterIdentity);
            if (!found.binding) return std::nullopt;
            return DisplayV2Console{found.binding->sourceAdapter, found.binding->targetAdapter, found.binding->source,
                                    found.binding->target};
        };
    }
    const bool discard = binding.discardStale;
    a.discardAllowed = [discard] { return discard; };
    a.continueCheck = binding.mayChangeDisplays;
    a.waitStep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(15)); };
    return a;
}

DisplayV2Access workerDisplayV2CountAccess(const WorkerDisplayV2Binding& binding, std::function<bool()> continueCheck,
                                           std::uint32_t requestTimeoutMs) {
    DisplayV2Access a = sharedWorkerAccess(binding);
    const DisplayV2RequestChannel channel = requestChannel(binding, {}, requestTimeoutMs);
    a.resizeOutput = [channel](const std::string& id, std::uint32_t width, std::uint32_t height) {
        return requestDisplayV2Size(freshNonce(), id, width, height, channel);
    };
    a.setCount = [channel](std::uint32_t count) { return requestDisplayV2Count(freshNonce(), count, channel); };
    a.continueCheck = std::move(continueCheck);
    return a;
}

}  // namespace host
