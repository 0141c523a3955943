// libFuzzer target for the messages of the two local pipes between the service and the settings
// side. The first byte chooses what the input is, the second how many bytes each pipe read
// delivers (0: as many as asked):
//   0  the broker-status pipe's reply as the settings side reads it (length, snapshot): an
//      accepted status is acknowledged once and writes back to a snapshot read as the same status;
//      every refusal is a std::runtime_error;
//   1  the native reset pipe's frames as the service reads them from the console tool: the
//      request, then the console re-enable answer. A reset runs only for the exact confirmed
//      request and a console answer that says the console is ready, and the reply the service
//      writes is one the tool reads back;
//   2  the service's frames as the console tool reads them: the tool's answer is a result it
//      reads back itself, with its own steps first, after at most four console round trips.
// Fuzz sources: broker_status_pipe.cpp broker_status.cpp local_pipe_server.cpp pipe_frame.cpp
// Fuzz sources: native_reset_messages.cpp native_reset_server.cpp native_reset_preflight.cpp
// Fuzz sources: native_reset_client.cpp service_control.cpp windows_error.cpp json.cpp text.cpp
// Fuzz sources: data_dir.cpp stoppable_pause.cpp
// Fuzz sources: dpapi.cpp
// Fuzz options: -max_len=20000
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "broker/status/broker_status.h"
#include "broker/status/broker_status_pipe.h"
#include "display/profile/native_reset_messages.h"
#include "display/profile/native_reset_preflight.h"
#include "display/profile/native_reset_server.h"
#include "ui/native_reset_client.h"

namespace {

using namespace host;

constexpr std::uint32_t kServicePid = 4242;
constexpr std::uint64_t kNowTick = 10000;

// One end of a pipe: reads serve the input in pieces, writes are collected.
struct Bytes : PipeEndpoint {
    std::span<const std::uint8_t> in;
    std::size_t at = 0;
    std::size_t piece = 0;
    std::vector<std::uint8_t> out;
};

PipeIoAccess pipeIo() {
    PipeIoAccess a;
    a.steadyMs = [] { return std::int64_t{0}; };
    a.cancelAndClose = [](const PipeHandle&) {};
    a.open = [](const PipeHandle& pipe, bool write) {
        auto op = std::make_unique<PipeOperation>();
        auto* bytes = static_cast<Bytes*>(pipe.get());
        op->issue = [bytes, write](std::uint8_t* buffer, std::uint32_t count, std::uint32_t& moved) {
            if (write) {
                bytes->out.insert(bytes->out.end(), buffer, buffer + count);
                moved = count;
                return PipeIoStatus::completed;
            }
            if (bytes->at >= bytes->in.size()) return PipeIoStatus::failed;  // the other end closed
            std::size_t n = std::min<std::size_t>(count, bytes->in.size() - bytes->at);
            if (bytes->piece != 0) n = std::min(n, bytes->piece);
            std::memcpy(buffer, bytes->in.data() + bytes->at, n);
            bytes->at += n;
            moved = static_cast<std::uint32_t>(n);
            return PipeIoStatus::completed;
        };
        op->wait = [](WaitableHandle, bool, std::int64_t) { return PipeWaitStatus::failed; };
        op->result = [](std::uint32_t&) { return PipeIoStatus::failed; };
        op->cancel = [] {};
        return op;
    };
    return a;
}

std::shared_ptr<Bytes> endpoint(std::span<const std::uint8_t> input, std::uint8_t piece) {
    auto bytes = std::make_shared<Bytes>();
    bytes->in = input;
    bytes->piece = piece;
    return bytes;
}

LocalPipeAccess clientPipes(const std::shared_ptr<Bytes>& bytes) {
    LocalPipeAccess a;
    a.io = pipeIo();
    a.openClient = [bytes](const std::u16string&, std::uint32_t, LocalPipeOpen& outcome) -> PipeHandle {
        outcome = LocalPipeOpen::opened;
        return bytes;
    };
    a.serverProcessId = [](const PipeHandle&) { return std::optional<std::uint32_t>(kServicePid); };
    a.currentProcessId = [] { return 7u; };
    return a;
}

void brokerStatus(std::span<const std::uint8_t> input, std::uint8_t piece) {
    const auto bytes = endpoint(input, piece);
    BrokerStatusPipeAccess access;
    access.pipe = clientPipes(bytes);
    access.openProcess = [](std::uint32_t) { return std::make_shared<int>(1); };
    access.processCreationTime = [](const BrokerStatusPipeAccess::Process&) { return std::uint64_t{777}; };
    access.processIsRunning = [](const BrokerStatusPipeAccess::Process&) { return true; };
    access.processImagePath = [](const BrokerStatusPipeAccess::Process&) { return std::u16string(u"C:\\ZorvaneHost.exe"); };
    access.processRunsAsLocalSystem = [](const BrokerStatusPipeAccess::Process&) { return true; };
    access.tickMs = [] { return kNowTick; };
    BrokerStatus status;
    try {
        status = readBrokerStatus(brokerStatusPipeName(kServicePid), kServicePid, 777, true, access);
    } catch (const std::runtime_error&) {
        return;
    }
    if (bytes->out != std::vector<std::uint8_t>{1}) std::abort();
    if (status.phase > kBrokerUnknown || !isBrokerStatusReason(status.reason)) std::abort();
    const BrokerStatus again = parseBrokerStatusSnapshot(brokerStatusSnapshotJson(status, kNowTick), kNowTick);
    if (again.phase != status.phase || again.reason != status.reason || again.readyUtc != status.readyUtc ||
        again.heartbeatUtc != status.heartbeatUtc || again.verifiedTick != status.verifiedTick ||
        again.heartbeatTick != status.heartbeatTick || again.attemptTick != status.attemptTick)
        std::abort();
}

void resetService(std::span<const std::uint8_t> input, std::uint8_t piece) {
    const auto bytes = endpoint(input, piece);
    const PipeIoAccess io = pipeIo();
    const NativeResetTransfer client = nativeResetTransferOf(io, bytes);
    const std::optional<Json> request = readNativeResetMessage(client, kNativeResetRequestMs);
    if (!request) return;
    std::optional<NativeResetConsoleResult> console;
    NativeResetAccess access;
    access.sessionState = [] { return std::string(); };
    access.preflight = [] { return NativeResetPreflight{"none", "absent"}; };
    // As the service asks: the console request out, the tool's answer in.
    access.console = [&]() -> std::optional<NativeResetConsoleResult> {
        if (!writeNativeResetMessage(client, kNativeResetConsoleJson, kNativeResetRequestMs)) return std::nullopt;
        const std::optional<Json> answer = readNativeResetMessage(client, 20000);
        if (!answer) return std::nullopt;
        console = parseNativeResetConsoleResult(*answer);
        return console;
    };
    access.commit = [] { return NativeResetCommit{true, {{"reinitialize", "reinitialized", true}}, 2}; };
    std::vector<NativeResetStep> steps;
    std::uint64_t moved = 0;
    const bool ok = nativeResetPreflight(*request, access, steps, moved);
    if (ok && (parseControlJson(kNativeResetRequestJson) != *request || !console || !console->ok)) std::abort();
    std::vector<NativeResetStep> read;
    try {
        (void)parseNativeResetResult(parseControlJson(nativeResetResultJson(ok, steps, moved)), read);
    } catch (const std::runtime_error&) {
        std::abort();
    }
    if (read != steps) std::abort();
}

void resetClient(std::span<const std::uint8_t> input, std::uint8_t piece) {
    const auto bytes = endpoint(input, piece);
    NativeResetClientAccess access;
    access.pipes = clientPipes(bytes);
    access.services.openManager = [](std::uint32_t, std::uint32_t&) { return ScHandle(std::make_shared<int>(1)); };
    access.services.openService = [](const ScHandle&, const std::u16string&, std::uint32_t, std::uint32_t&) {
        return ScHandle(std::make_shared<int>(2));
    };
    access.services.queryStatus = [](const ScHandle&, ServiceStatusProcess& status, std::uint32_t&) {
        status.currentState = kServiceRunning;
        status.processId = kServicePid;
        return true;
    };
    access.verifiedPath = [](const ScHandle&) { return std::u16string(u"C:\\Zorvane\\ZorvaneHost.exe"); };
    access.processImagePath = [](std::uint32_t) { return std::u16string(u"C:\\Zorvane\\ZorvaneHost.exe"); };
    int consoleCalls = 0;
    const std::vector<NativeResetStep> own = {{"confirm", "confirmed", true}, {"session", "console", true}};
    const std::string result = runNativeResetClient(
        [&] {
            ++consoleCalls;
            NativeResetConsoleResult r;
            r.ok = true;
            r.code = "console_active";
            return r;
        },
        own, access);
    if (consoleCalls > kNativeResetConsoleRequestsMax) std::abort();
    std::vector<NativeResetStep> steps;
    try {
        (void)parseNativeResetResult(parseControlJson(result), steps);
    } catch (const std::runtime_error&) {
        std::abort();
    }
    if (steps.size() < own.size() + 1 || !std::equal(own.begin(), own.end(), steps.begin())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::span<const std::uint8_t> rest(data + 2, size - 2);
    switch (data[0] % 3) {
        case 0: brokerStatus(rest, data[1]); break;
        case 1: resetService(rest, data[1]); break;
        default: resetClient(rest, data[1]); break;
    }
    return 0;
}
