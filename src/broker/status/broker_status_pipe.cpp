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

bool transferPipeBytes(const PipeIoAccess& io, const PipeHandle& pipe, bool write, void* buffer, std::uint32_t count,
                       const std::atomic<bool>* stop) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    const std::int64_t start = io.steadyMs();
    std::uint32_t done = 0;
    while (done < count) {
        std::unique_ptr<PipeOperation> op = io.open(pipe, write);
        if (!op) return false;
        const std::uint32_t remaining = count - done;
        std::uint32_t moved = 0;
        PipeIoStatus status = op->issue(bytes + done, remaining, moved);
        while (status == PipeIoStatus::pending) {
            const bool stopped = stop != nullptr && stop->load();
            if (stopped || io.steadyMs() - start > kStatusPipeTransferMs) {
                op->cancel();
                return false;
            }
            PipeWaitStatus waited = op->wait(0, false, kStatusPipePollMs);
            if (waited == PipeWaitStatus::failed) {
                op->cancel();
                return false;
            }
            if (waited == PipeWaitStatus::completed) status = op->result(moved);
        }
        if (status != PipeIoStatus::completed || moved == 0 || moved > remaining) return false;
        done += moved;
    }
    return true;
}

BrokerStatusServer::BrokerStatusServer(BrokerStatusTracker& tracker, std::u16string pipeName,
                                       std::u16string securityDescriptor)
    : BrokerStatusServer(tracker, std::move(pipeName), std::move(securityDescriptor),
                         platformBrokerStatusPipeAccess()) {}

BrokerStatusServer::BrokerStatusServer(BrokerStatusTracker& tracker, std::u16string pipeName,
                                       std::u16string securityDescriptor, BrokerStatusPipeAccess access)
    : tracker_(tracker),
      pipeName_(std::move(pipeName)),
      securityDescriptor_(securityDescriptor.empty() ? std::u16string(kDefaultBrokerStatusSecurity)
                                                     : std::move(securityDescriptor)),
      access_(std::move(access)) {
    if (pipeName_.empty()) pipeName_ = brokerStatusPipeName(access_.currentProcessId());
    thread_ = std::thread([this] { serve(); });
}

BrokerStatusServer::~BrokerStatusServer() {
    stop_.store(true);
    {
        std::lock_guard<std::mutex> lock(serverMutex_);
        if (server_) access_.signalStop(server_);
    }
    if (thread_.joinable()) thread_.join();
}

bool BrokerStatusServer::waitUntilListening(std::int64_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (state_.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return state_.load() == 1;
}

void BrokerStatusServer::serve() {
    BrokerStatusPipeAccess::Server server = access_.createServer(pipeName_, securityDescriptor_);
    if (!server) {
        state_.store(2);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(serverMutex_);
        server_ = server;
        if (stop_.load()) access_.signalStop(server_);
    }
    state_.store(1);
    while (!stop_.load()) {
        PipeHandle client = access_.acceptClient(server, stop_);
        if (!client) {
            if (stop_.load()) break;
            // A failed connect is dropped; a short pause keeps a persistent failure from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(kStatusPipePollMs));
            continue;
        }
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
        (void)(transferPipeBytes(access_.io, client, true, length, sizeof length, &stop_) &&
               transferPipeBytes(access_.io, client, true, text.data(), size, &stop_) &&
               transferPipeBytes(access_.io, client, false, &acknowledgement, 1, &stop_));
        access_.disconnect(server, client);
    }
    {
        std::lock_guard<std::mutex> lock(serverMutex_);
        server_.reset();
    }
    state_.store(2);
}

BrokerStatus readBrokerStatus(const std::u16string& pipeName, std::uint32_t processId, std::uint64_t creationTime,
                              bool requireLocalSystem, const BrokerStatusPipeAccess& access) {
    BrokerStatusPipeAccess::Process process = processId != 0 ? access.openProcess(processId) : nullptr;
    if (!process || creationTime == 0 || access.processCreationTime(process) != creationTime ||
        !access.processIsRunning(process) || (requireLocalSystem && !access.processRunsAsLocalSystem(process))) {
        throw std::runtime_error("Local broker status peer is unavailable");
    }
    PipeHandle pipe = access.openClient(pipeName, kStatusPipeBusyWaitMs);
    if (!pipe) throw std::runtime_error("Local broker status is unavailable");
    struct Close {
        const PipeIoAccess& io;
        PipeHandle& pipe;
        ~Close() { io.cancelAndClose(pipe); }
    } close{access.io, pipe};

    std::optional<std::uint32_t> serverId = access.serverProcessId(pipe);
    if (!serverId || *serverId != processId) throw std::runtime_error("Local broker status peer changed");

    std::uint8_t length[4] = {};
    if (!transferPipeBytes(access.io, pipe, false, length, sizeof length, nullptr)) {
        throw std::runtime_error("Local broker status is unavailable");
    }
    const std::uint32_t size = std::uint32_t{length[0]} | (std::uint32_t{length[1]} << 8) |
                               (std::uint32_t{length[2]} << 16) | (std::uint32_t{length[3]} << 24);
    if (size == 0 || size > kStatusSnapshotMaxBytes) throw std::runtime_error("Local broker status is unavailable");
    std::string text(size, '\0');
    if (!transferPipeBytes(access.io, pipe, false, text.data(), size, nullptr) || !access.processIsRunning(process)) {
        throw std::runtime_error("Local broker status process exited");
    }
    BrokerStatus status = parseBrokerStatusSnapshot(text, access.tickMs());
    std::uint8_t acknowledgement = 1;
    (void)transferPipeBytes(access.io, pipe, true, &acknowledgement, 1, nullptr);
    return status;
}

BrokerStatus readBrokerStatus(const std::u16string& pipeName, std::uint32_t processId, std::uint64_t creationTime,
                              bool requireLocalSystem) {
    return readBrokerStatus(pipeName, processId, creationTime, requireLocalSystem, platformBrokerStatusPipeAccess());
}

}  // namespace host
