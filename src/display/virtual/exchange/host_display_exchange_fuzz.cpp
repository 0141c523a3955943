// libFuzzer target for a display worker's messages as the service's display exchange takes them:
// the "worker.display.prepared" and "worker.display.result" answers and, routed in between to
// their handlers, a display v2 worker's requests (the operation's count gate and resizes) or the
// native count requests (records: 16-bit little-endian length, the text of one frame; a record
// of length 0xFFFF is a read that fails). The first byte: bit 0 the native provider, bit 1 its
// display manager v2, bit 2 the native count requests are answered, bit 3 the operation is
// cancelled. Besides crashes, leaks and hangs it checks that the outcome's reason is one of the
// exchange's own, that a count reaches the display service only as the operation's and in its
// apply phase, and that every reply the exchange sends is JSON.
// Fuzz sources: host_display_exchange.cpp display_operation.cpp display_count_gate.cpp v2_requests.cpp
// Fuzz sources: display_worker_testing.cpp display_state_json.cpp json.cpp json_members.cpp text.cpp
// Fuzz sources: display_readiness.cpp display_state_parse.cpp
// Fuzz sources: dpapi.cpp
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "display/virtual/exchange/display_worker_testing.h"
#include "display/virtual/exchange/host_display_exchange.h"

namespace {

using namespace host;

const char* const kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* const kNonce = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    testing::ScriptedDisplayWorker worker;
    for (std::size_t at = 1; at + 2 <= size;) {
        const std::size_t length = data[at] | (data[at + 1] << 8);
        at += 2;
        if (length == 0xFFFF) {
            worker.push(std::nullopt);
            continue;
        }
        const std::size_t taken = std::min(length, size - at);
        worker.push(std::string(reinterpret_cast<const char*>(data + at), taken));
        at += taken;
    }
    PendingDisplayOperation op;
    op.correlation = {kId, kNonce};
    op.count = 2;
    op.sessionId = 5;
    op.cancelRequested = (flags & 8) != 0;
    std::int64_t now = 1000;
    bool applied = false;  // "worker.display.apply" went out
    worker.onSend = [&](const std::string& request) {
        if (request.find("\"worker.display.apply\"") != std::string::npos) applied = true;
        try {
            (void)parseControlJson(request);
        } catch (const std::runtime_error&) {
            std::abort();
        }
    };
    DisplayCountGateAccess gate;
    gate.isSessionUnlocked = [](std::uint32_t) { return true; };
    gate.activeConsoleSessionId = [] { return 5u; };
    gate.activeUserSessionId = [] { return 5u; };
    gate.steadyMs = [&] { return now; };
    gate.setOutputCount = [&](std::int32_t count) -> std::optional<std::string> {
        if (count == op.count && (!applied || op.cancelRequested.load())) std::abort();
        return std::string("{\"targets\":[]}");
    };
    HostDisplayExchangeAccess access;
    access.launch = worker.launcher();
    access.steadyMs = [&] { return now += 10; };
    access.sessionQualifies = [](std::uint32_t) { return true; };
    access.native = (flags & 1) != 0;
    access.v2 = (flags & 2) != 0;
    access.displayV2Request = [&](const Json& message, bool applyPhase, std::int64_t deadlineMs) {
        return hostDisplayV2Request(message, applyPhase, deadlineMs, op, gate,
                                    [](const std::string&, std::uint32_t, std::uint32_t) -> std::optional<std::string> {
                                        return std::string("{\"targets\":[]}");
                                    });
    };
    access.nativeCountRequest = [&](const Json&, bool, std::int64_t) -> std::optional<std::string> {
        if ((flags & 4) == 0) return std::nullopt;
        return std::string("{\"type\":\"worker.native.count.reply\"}");
    };
    access.finishCountChange = [](const NativeCountRequest&, bool) { return true; };
    access.rollbackPendingCount = [](const NativeCountRequest&) {};
    access.nativeStateJson = [] {
        return std::string("{\"recoveryRequired\":false,\"configurationPending\":false,\"countControlAvailable\":true}");
    };
    const HostDisplayOutcome outcome = runHostDisplayExchange(op, access);
    if (outcome.ok && !outcome.reason.empty()) std::abort();
    if (!outcome.ok && hostDisplayFailureCode(outcome.reason) != outcome.reason) std::abort();
    return 0;
}
