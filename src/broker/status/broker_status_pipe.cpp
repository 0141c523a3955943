#include "broker/status/broker_status_pipe.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include "foundation/crypto/dpapi.h"

namespace host {

std::u16string brokerStatusPipeName(std::uint32_t processId) {
    std::string digits = std::to_string(processId);
    return u"\\\\.\\pipe\\ZorvaneHost.BrokerStatus." + std::u16string(digits.begin(), digits.end());
}

LocalPipeShape brokerStatusPipeShape() {
    LocalPipeShape shape;
    shape.bufferBytes = 4096;
    shape.staleSocketPrefix = "ZorvaneHost.BrokerStatus.";
    return shape;
}

bool transferPipeBytes(const PipeIoAccess& io, const PipeHandle& pipe, bool write, void* buffer, std::uint32_t count,
                       const std::atomic<bool>* stop) {
    return transferLocalPipeBytes(io, pipe, write, static_cast<std::uint8_t*>(buffer), count, kStatusPipeTransferMs,
                                  stop);
}

BrokerStatusServer::BrokerStatusServer(BrokerStatusTracker& tracker, std::u16string pipeName,
                                       std::u16string securityDescriptor)
    : BrokerStatusServer(tracker, std::move(pipeName), std::move(securityDescriptor),
                         platformBrokerStatusPipeAccess()) {}

BrokerStatusServer::BrokerStatusServer(BrokerStatusTracker& tracker, std::u16string pipeName,
                                       std::u16string securityDescriptor, BrokerStatusPipeAccess access)
    : tracker_(tracker),
      access_(std::move(access)),
      server_(pipeName.empty() ? brokerStatusPipeName(access_.pipe.currentProcessId()) : std::move(pipeName),
              securityDescriptor.empty() ? std::u16string(kDefaultBrokerStatusSecurity) : std::move(securityDescriptor),
              access_.pipe, {.flushAfterExchange = false, .retryFailedWait = true},
              [this](const PipeHandle& client, const std::atomic<bool>& stop) { exchange(client, stop); }) {}

void BrokerStatusServer::exchange(const PipeHandle& client, const std::atomic<bool>& stop) {
    BrokerStatus copy;
    const std::uint64_t sampleTick = access_.tickMs();
    {
        std::lock_guard<std::mutex> lock(tracker_.mutex);
        copy = tracker_.status;
    }
    std::string text = brokerStatusSnapshotJson(copy, sampleTick);
    std::uint8_t length[4];
    const auto size = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) length[i] = static_cast<std::uint8_t>(size >> (8 * i));
    std::uint8_t acknowledgement = 0;
    // A failed step just ends this exchange; the server never reports errors.
    (void)(transferPipeBytes(access_.pipe.io, client, true, length, sizeof length, &stop) &&
           transferPipeBytes(access_.pipe.io, client, true, text.data(), size, &stop) &&
           transferPipeBytes(access_.pipe.io, client, false, &acknowledgement, 1, &stop));
}

BrokerStatus readBrokerStatus(const std::u16string& pipeName, std::uint32_t processId, std::uint64_t creationTime,
                              bool requireLocalSystem, const BrokerStatusPipeAccess& access) {
    BrokerStatusPipeAccess::Process process = processId != 0 ? access.openProcess(processId) : nullptr;
    if (!process || creationTime == 0 || access.processCreationTime(process) != creationTime ||
        !access.processIsRunning(process) || (requireLocalSystem && !access.processRunsAsLocalSystem(process))) {
        throw std::runtime_error("Local broker status peer is unavailable");
    }
    LocalPipeOpen opened = LocalPipeOpen::unavailable;
    PipeHandle pipe = access.pipe.openClient(pipeName, kStatusPipeBusyWaitMs, opened);
    if (!pipe) throw std::runtime_error("Local broker status is unavailable");
    struct Close {
        const PipeIoAccess& io;
        PipeHandle& pipe;
        ~Close() { io.cancelAndClose(pipe); }
    } close{access.pipe.io, pipe};

    std::optional<std::uint32_t> serverId = access.pipe.serverProcessId(pipe);
    if (!serverId || *serverId != processId) throw std::runtime_error("Local broker status peer changed");

    std::uint8_t length[4] = {};
    if (!transferPipeBytes(access.pipe.io, pipe, false, length, sizeof length, nullptr)) {
        throw std::runtime_error("Local broker status is unavailable");
    }
    const std::uint32_t size = std::uint32_t{length[0]} | (std::uint32_t{length[1]} << 8) |
                               (std::uint32_t{length[2]} << 16) | (std::uint32_t{length[3]} << 24);
    if (size == 0 || size > kStatusSnapshotMaxBytes) throw std::runtime_error("Local broker status is unavailable");
    std::string text(size, '\0');
    if (!transferPipeBytes(access.pipe.io, pipe, false, text.data(), size, nullptr) || !access.processIsRunning(process)) {
        throw std::runtime_error("Local broker status process exited");
    }
    BrokerStatus status = parseBrokerStatusSnapshot(text, access.tickMs());
    std::uint8_t acknowledgement = 1;
    (void)transferPipeBytes(access.pipe.io, pipe, true, &acknowledgement, 1, nullptr);
    return status;
}

BrokerStatus readBrokerStatus(const std::u16string& pipeName, std::uint32_t processId, std::uint64_t creationTime,
                              bool requireLocalSystem) {
    return readBrokerStatus(pipeName, processId, creationTime, requireLocalSystem, platformBrokerStatusPipeAccess());
}

}  // namespace host
