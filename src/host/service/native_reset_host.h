// The service's end of a native reset: the reset pipe's client check and its handler, which runs
// the reset sequence under the bridge's locks against the native display service and writes the
// "hostAction" 210 event for every request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "display/profile/native_reset_preflight.h"
#include "display/profile/native_reset_server.h"
#include "foundation/text/json.h"

namespace host {

class ServiceBridge;
class NativeDisplayService;
struct ConsoleSessionApi;

// What the handler reaches besides the bridge; platformNativeResetHostAccess binds the service's.
struct NativeResetHostAccess {
    std::function<bool()> nativeDisplayModeEnabled;
    std::function<bool()> rdpSessionActive;
    std::function<NativeResetPreflight()> preflight;
    std::function<NativeResetCommit()> commit;
    // The operational event of one reset.
    std::function<void(std::size_t steps, bool ok, bool changed)> logReset;
};
NativeResetHostAccess platformNativeResetHostAccess(NativeDisplayService& service);

// The "native.reset.result" text for one admitted request. The caller holds the service's bridge
// lock; bridge is null before enrollment.
std::string performNativeRecoveryReset(const NativeResetTransfer& client, const Json& request, ServiceBridge* bridge,
                                       const NativeResetHostAccess& access);

// An active remote desktop session other than session 0; a failed enumeration or query counts
// as one.
bool rdpSessionActive(const ConsoleSessionApi& api);
bool rdpSessionActive();

// The pipe's client: its process runs in the active console session and is the host's own
// console tool beside the running executable. Every check reads the one process opened from the
// pipe's client, so that an id another process takes over between two checks cannot pass the
// checks with two processes.
struct NativeResetClientFacts {
    using Process = std::shared_ptr<void>;
    // The client's process, opened for limited query from the id the pipe reports; empty when
    // the id is missing or 0 or the open fails. Closed with its last copy.
    std::function<Process(const PipeHandle& client)> openClientProcess;
    // Its Windows session; nothing when it cannot be read.
    std::function<std::optional<std::uint32_t>(const Process& process)> processSessionId;
    std::function<std::uint32_t()> activeConsoleSessionId;
    // Its full image path; empty when it cannot be read.
    std::function<std::u16string(const Process& process)> processImagePath;
    // ZorvaneHostTool beside the running executable; may throw.
    std::function<std::u16string()> toolPath;
};
NativeResetClientFacts platformNativeResetClientFacts();
bool isNativeResetClient(const PipeHandle& client, const NativeResetClientFacts& facts);
bool isNativeResetClient(const PipeHandle& client);

}  // namespace host
