// A worker started by the bridge's launcher for one exchange (a console transfer or a host
// display operation), spoken to over its pipe with its own write mutex, and reaped when the
// link goes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "display/virtual/exchange/host_display_exchange.h"
#include "host/bridge/service_bridge.h"
#include "host/bridge/session/console_transfer_protocol.h"

namespace host {

class PipeWorkerLink : public ConsoleWorkerLink, public DisplayWorkerLink {
public:
    PipeWorkerLink(const PipeIoAccess& io, const std::atomic<bool>& stop) : io_(io), stop_(stop) {}
    ~PipeWorkerLink() override { end(); }
    bool send(const std::string& text) override {
        return writePipeMessage(io_, worker->pipe(), true, std::vector<std::uint8_t>(text.begin(), text.end()), stop_,
                                writeMutex_, nullptr);
    }
    std::optional<std::string> receive(std::int64_t timeoutMs) override {
        bool isText = false;
        std::vector<std::uint8_t> payload;
        if (!readPipeMessage(io_, worker->pipe(), isText, payload, stop_, timeoutMs, nullptr, nullptr) || !isText)
            return std::nullopt;
        return std::string(payload.begin(), payload.end());
    }
    bool end() override {
        if (worker) worker->reap();
        return slots.exited;
    }
    std::function<void(std::uint32_t exitCode)> jobTerminator(std::uint32_t& error) override {
        if (!worker) {
            error = 6;  // ERROR_INVALID_HANDLE
            return {};
        }
        return worker->jobTerminator(error);
    }

    std::unique_ptr<SessionWorker> worker;
    SessionWorkerSlots slots;

private:
    PipeIoAccess io_;
    const std::atomic<bool>& stop_;
    std::mutex writeMutex_;
};

// Starts a bound worker in a session over `launch` and speaks to it through `io`; throws "Display
// worker unavailable" when it cannot.
DisplayWorkerLauncher pipeDisplayWorkerLauncher(PipeIoAccess io, SessionWorkerLauncher launch);

}  // namespace host
