#include "pipe/local_pipe_server.h"

#include <algorithm>
#include <chrono>

#include "foundation/platform/thread_start.h"

namespace host {

bool transferLocalPipeBytes(const PipeIoAccess& io, const PipeHandle& pipe, bool write, std::uint8_t* buffer,
                            std::size_t count, std::int64_t timeoutMs, const std::atomic<bool>* stop) {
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
            const bool stopped = stop != nullptr && stop->load();
            if (stopped || io.steadyMs() - start > timeoutMs) {
                op->cancel();
                return false;
            }
            const PipeWaitStatus waited = op->wait(0, false, kLocalPipePollMs);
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

LocalPipeServer::LocalPipeServer(std::u16string pipeName, std::u16string securityDescriptor, LocalPipeAccess access,
                                 Options options, Exchange exchange)
    : pipeName_(std::move(pipeName)),
      securityDescriptor_(std::move(securityDescriptor)),
      access_(std::move(access)),
      options_(options),
      exchange_(std::move(exchange)) {
    thread_ = startThread(ThreadRole::pipeServer, [this] { serve(); });
}

LocalPipeServer::~LocalPipeServer() {
    stop_.store(true);
    {
        std::lock_guard<std::mutex> lock(serverMutex_);
        if (server_) access_.signalStop(server_);
    }
    pause_.wake();
    if (thread_.joinable()) thread_.join();
}

bool LocalPipeServer::waitUntilListening(std::int64_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (state_.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return state_.load() == 1;
}

void LocalPipeServer::serve() {
    const std::int64_t firstMs = std::max<std::int64_t>(options_.retryCreateFirstMs, 1);
    const std::int64_t limitMs = std::max(options_.retryCreateLimitMs, firstMs);
    std::int64_t delayMs = firstMs;
    while (!stop_.load()) {
        LocalPipeAccess::Server server;
        try {
            server = access_.createServer(pipeName_, securityDescriptor_);
        } catch (...) {
        }
        if (server) {
            {
                // The destructor signals only a server it can see; one published after its look is
                // signalled here.
                std::lock_guard<std::mutex> lock(serverMutex_);
                server_ = server;
                if (stop_.load()) access_.signalStop(server_);
            }
            state_.store(1);
            bool served = false;
            const bool stopped = serveClients(server, served);
            {
                std::lock_guard<std::mutex> lock(serverMutex_);
                server_.reset();
            }
            // The instance goes before the next one is made: it holds the name.
            server.reset();
            if (stopped) break;
            state_.store(0);
            // A pipe that served a client was sound: its failure starts the pauses afresh.
            if (served) delayMs = firstMs;
        } else {
            failedCreates_.fetch_add(1);
        }
        // Another process may own the name (a service starting over, or anyone who took it
        // first), or the system may be short of something for a while: the pipe is made again
        // later, and later each time, for as long as the server runs.
        if (!pause_.wait(stop_, std::chrono::milliseconds(delayMs))) break;
        delayMs = std::min(delayMs * 2, limitMs);
    }
    state_.store(2);
}

bool LocalPipeServer::serveClients(const LocalPipeAccess::Server& server, bool& served) {
    while (!stop_.load()) {
        LocalPipeConnect outcome = LocalPipeConnect::failed;
        PipeHandle client;
        try {
            client = access_.connect(server, stop_, outcome);
        } catch (...) {
            return stop_.load();
        }
        if (outcome == LocalPipeConnect::stopped) return true;
        if (outcome == LocalPipeConnect::waitFailed && !options_.retryFailedWait) return stop_.load();
        if (!client) {
            // A failed connect is dropped; the pause keeps a lasting failure from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(kLocalPipePollMs));
            continue;
        }
        if (stop_.load()) {
            access_.disconnect(server, client, false);
            return true;
        }
        served = true;
        try {
            exchange_(client, stop_);
        } catch (...) {
            // A failed exchange ends like any other: the client is disconnected, the server goes on.
        }
        access_.disconnect(server, client, options_.flushAfterExchange);
    }
    return true;
}

}  // namespace host
