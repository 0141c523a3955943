// libFuzzer target for the console transfer's frames on the pipe between the service and the
// worker it starts in the session to move (records: 16-bit little-endian length, text), on a
// clock that moves only while a side waits. The first byte chooses:
//   bit 0 clear  the worker's frames as the service's transfer thread reads them (bit 1: the
//                service's view shows the session on the console from the second look on): the
//                answer is one "host.console.result" of this operation, and an "ok" one was
//                attempted;
//   bit 0 set    the service's frames as the worker reads them, the first being the prepare:
//                Windows is asked to connect at most once, and only after an apply came.
// Every refusal must be a std::runtime_error.
// Fuzz sources: console_transfer_protocol.cpp console_transfer.cpp console_readiness.cpp
// Fuzz sources: display_operation.cpp local_accounts.cpp console_reasons.cpp diagnostics_fragments.cpp
// Fuzz sources: windows_error.cpp json.cpp text.cpp
// Fuzz sources: dpapi.cpp
// Fuzz options: -max_len=20000
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/local_accounts.h"
#include "host/bridge/session/console_transfer_protocol.h"

namespace {

using namespace host;

const char kOperationId[] = "6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b";
const char kNonce[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// The other side's frames in order, then silence; the clock moves by what a side waits.
struct Script {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
    std::int64_t clock = 1000000;
    std::optional<std::string> next(std::int64_t timeoutMs) {
        if (at + 2 > bytes.size()) {
            clock += timeoutMs;
            return std::nullopt;
        }
        const std::size_t length = std::min<std::size_t>(bytes[at] | (bytes[at + 1] << 8), bytes.size() - at - 2);
        std::string text(reinterpret_cast<const char*>(bytes.data() + at + 2), length);
        at += 2 + length;
        clock += 1;
        return text;
    }
};

struct ServiceEnd : ConsoleWorkerLink {
    explicit ServiceEnd(Script& s) : script(s) {}
    bool send(const std::string&) override { return true; }
    std::optional<std::string> receive(std::int64_t timeoutMs) override { return script.next(timeoutMs); }
    Script& script;
};

StreamConsoleBinding binding() { return {2, 0x1234, 0, *sidFromText(u"S-1-5-21-1-2-3-1001")}; }

WindowsSessionReadiness readiness(bool onConsole) {
    WindowsSessionReadiness r;
    r.binding = binding();
    r.consoleSessionId = onConsole ? 2 : 1;
    r.reason = onConsole ? "" : "rdp_session_active";
    r.ready = onConsole;
    r.eligible = !onConsole;
    return r;
}

void service(Script& script, bool arrives) {
    ConsoleOperation op;
    op.correlation = {kOperationId, kNonce};
    op.readiness = readiness(false);
    op.workerDeadline = script.clock + 15000;
    int looks = 0;
    ConsoleTransferServiceAccess access;
    access.launchWorker = [&](std::uint32_t, const std::atomic<bool>&) -> std::unique_ptr<ConsoleWorkerLink> {
        return std::make_unique<ServiceEnd>(script);
    };
    access.readiness = [&] { return readiness(arrives && ++looks > 1); };
    access.nowMs = [&] { return script.clock; };
    access.wait = [&] { script.clock += 100; };
    const std::string result = runConsoleTransferProtocol(op, access);
    const Json value = parseControlJson(result);
    const Json& ok = jsonMember(&value, "ok");
    const Json& attempted = jsonMember(&value, "attempted");
    if (jsonString(&jsonMember(&value, "type")) != "host.console.result" || !op.correlation.matches(value) ||
        !ok.isBool() || !attempted.isBool() || (jsonBool(&ok, false) && !jsonBool(&attempted, false)))
        std::abort();
}

void worker(Script& script) {
    const std::optional<std::string> prepare = script.next(0);
    if (!prepare) return;
    Json message;
    try {
        message = parseControlJson(*prepare);
    } catch (const std::runtime_error&) {
        return;
    }
    bool applied = false;
    int connects = 0;
    bool moved = false;
    StreamConsoleWorkerAccess access;
    access.send = [](const std::string&) { return true; };
    access.receive = [&](std::int64_t timeoutMs) -> std::optional<Json> {
        const std::optional<std::string> text = script.next(timeoutMs);
        if (!text) return std::nullopt;
        if (text->find("worker.console.apply") != std::string::npos) applied = true;
        return parseControlJson(*text);
    };
    access.currentBinding = binding;
    access.observe = [&] {
        ConsoleTransferObservation o;
        o.administrator = o.nativeProviderEnabled = o.displayInstalled = o.displayDeviceReady = true;
        o.sourceActive = o.sessionIdentity = o.consoleIdentity = true;
        o.sourceSessionId = 2;
        o.consoleSessionId = moved ? 2 : 1;
        o.sourceProtocol = moved ? 0 : 2;
        return o;
    };
    access.connect = [&](std::uint32_t, std::uint32_t) {
        if (!applied || ++connects > 1) std::abort();
        moved = true;
        return true;
    };
    access.now = [&] { return script.clock; };
    access.wait = [&] { script.clock += 5; };
    access.stopping = [] { return false; };
    try {
        prepareStreamConsoleWorker(message, access);
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Script script{std::span<const std::uint8_t>(data + 1, size - 1)};
    if (data[0] & 1) {
        worker(script);
    } else {
        service(script, (data[0] & 2) != 0);
    }
    return 0;
}
