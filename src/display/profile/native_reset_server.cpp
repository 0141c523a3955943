#include "display/profile/native_reset_server.h"

#include <chrono>
#include <string>

namespace host {

std::u16string nativeResetPipeName(std::uint32_t processId) {
    std::u16string name = u"\\\\.\\pipe\\ZorvaneHost.NativeReset.";
    for (char c : std::to_string(processId)) name += static_cast<char16_t>(c);
    return name;
}

bool nativeResetPipeTransfer(const PipeIoAccess& io, const PipeHandle& pipe, bool write, std::uint8_t* buffer,
                             std::size_t count, std::uint32_t timeoutMs) {
    if (!pipe || !io.open) return false;
    const std::int64_t start = io.steadyMs();
    std::size_t done = 0;
    while (done < count) {
        std::unique_ptr<PipeOperation> op = io.open(pipe, write);
        if (!op) return false;
        const std::size_t remaining = count - done;
        const auto asked = static_cast<std::uint32_t>(std::min<std::size_t>(remaining, 0xFFFFFFFFu));
        std::uint32_t moved = 0;
        PipeIoStatus status = op->issue(buffer + done, asked, moved);
        while (status == PipeIoStatus::pending) {
            if (io.steadyMs() - start > static_cast<std::int64_t>(timeoutMs)) {
                op->cancel();
                return false;
            }
            const PipeWaitStatus waited = op->wait(0, false, kNativeResetPollMs);
            if (waited == PipeWaitStatus::failed || waited == PipeWaitStatus::wake) {
                op->cancel();
                return false;
            }
            if (waited == PipeWaitStatus::completed) status = op->result(moved);
        }
        if (status != PipeIoStatus::completed || moved == 0 || moved > asked) return false;
        done += moved;
    }
    return true;
}

NativeResetTransfer nativeResetTransferOf(const PipeIoAccess& io, const PipeHandle& pipe) {
    return [io, pipe](bool write, std::uint8_t* buffer, std::size_t count, std::uint32_t timeoutMs) {
        return nativeResetPipeTransfer(io, pipe, write, buffer, count, timeoutMs);
    };
}

NativeResetPipeServer::NativeResetPipeServer(Handler handler, ClientCheck clientCheck, std::u16string pipeName,
                                             std::u16string securityDescriptor)
    : NativeResetPipeServer(std::move(handler), std::move(clientCheck), std::move(pipeName),
                            std::move(securityDescriptor), platformNativeResetPipeAccess()) {}

NativeResetPipeServer::NativeResetPipeServer(Handler handler, ClientCheck clientCheck, std::u16string pipeName,
                                             std::u16string securityDescriptor, NativeResetPipeAccess access)
    : handler_(std::move(handler)),
      clientCheck_(std::move(clientCheck)),
      pipeName_(std::move(pipeName)),
      securityDescriptor_(securityDescriptor.empty() ? std::u16string(kNativeResetSecurity)
                                                     : std::move(securityDescriptor)),
      access_(std::move(access)) {
    if (pipeName_.empty()) pipeName_ = nativeResetPipeName(access_.currentProcessId());
    thread_ = std::thread([this] { serve(); });
}

NativeResetPipeServer::~NativeResetPipeServer() {
    stop_.store(true);
    {
        std::lock_guard<std::mutex> lock(serverMutex_);
        if (server_) access_.signalStop(server_);
    }
    if (thread_.joinable()) thread_.join();
}

bool NativeResetPipeServer::waitUntilListening(std::int64_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (state_.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return state_.load() == 1;
}

void NativeResetPipeServer::serve() {
    NativeResetPipeAccess::Server server;
    try {
        server = access_.createServer(pipeName_, securityDescriptor_);
    } catch (...) {
    }
    if (!server) {
        // The service runs on without a reset pipe; clients find none.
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
        bool stopped = false;
        PipeHandle client;
        try {
            client = access_.connect(server, stop_, stopped);
        } catch (...) {
            stopped = true;
        }
        if (stopped) break;
        if (!client) {
            // A failed connect is dropped; the pause keeps a lasting failure from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(kNativeResetPollMs));
            continue;
        }
        if (stop_.load()) {
            access_.disconnect(server, client, false);
            break;
        }
        exchange(server, client);
    }
    {
        std::lock_guard<std::mutex> lock(serverMutex_);
        server_.reset();
    }
    state_.store(2);
}

void NativeResetPipeServer::exchange(const NativeResetPipeAccess::Server& server, const PipeHandle& client) {
    try {
        const NativeResetTransfer transfer = nativeResetTransferOf(access_.io, client);
        std::string reply;
        bool admitted = false;
        try {
            admitted = clientCheck_ && clientCheck_(client);
        } catch (...) {
            admitted = false;
        }
        if (!admitted) {
            // The request of a client that is not admitted is never read.
            reply = nativeResetResultJson(false, {{"session", "not_console", false}}, 0);
        } else if (const std::optional<Json> request = readNativeResetMessage(transfer, kNativeResetRequestMs)) {
            reply = handler_(transfer, *request);
        }
        if (!reply.empty() && reply.size() <= kNativeResetFrameMax) {
            (void)writeNativeResetMessage(transfer, reply, kNativeResetReplyMs);
        }
    } catch (...) {
        // A failed exchange ends like any other: the client is disconnected, the server goes on.
    }
    access_.disconnect(server, client, true);
}

}  // namespace host
