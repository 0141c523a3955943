#include "foundation/loopback/scripted_listener_testing.h"

namespace host::testing {

ScriptedListener::ScriptedListener(std::size_t failures) : failures_(failures) {}

int ScriptedListener::wait(std::uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(lock_);
    if (failures_ > 0) {
        if (failures_ != kFailForever) --failures_;
        failedAt_.push_back(std::chrono::steady_clock::now());
        return -1;
    }
    return queued_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !connections_.empty(); }) ? 1 : 0;
}

SocketValue ScriptedListener::accept() {
    std::lock_guard<std::mutex> lock(lock_);
    if (connections_.empty()) return kNoSocket;
    if (refusals_ > 0) {
        --refusals_;
        refusedAt_.push_back(std::chrono::steady_clock::now());
        return kNoSocket;
    }
    const SocketValue connection = connections_.front();
    connections_.pop_front();
    return connection;
}

void ScriptedListener::queue(SocketValue connection) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        connections_.push_back(connection);
    }
    queued_.notify_all();
}

void ScriptedListener::heal() {
    std::lock_guard<std::mutex> lock(lock_);
    failures_ = 0;
}

void ScriptedListener::refuseAccepts(std::size_t count) {
    std::lock_guard<std::mutex> lock(lock_);
    refusals_ = count;
}

std::size_t ScriptedListener::refusedAccepts() {
    std::lock_guard<std::mutex> lock(lock_);
    return refusedAt_.size();
}

std::vector<std::chrono::steady_clock::time_point> ScriptedListener::refusedAt() {
    std::lock_guard<std::mutex> lock(lock_);
    return refusedAt_;
}

std::size_t ScriptedListener::failedWaits() {
    std::lock_guard<std::mutex> lock(lock_);
    return failedAt_.size();
}

std::vector<std::chrono::steady_clock::time_point> ScriptedListener::failedAt() {
    std::lock_guard<std::mutex> lock(lock_);
    return failedAt_;
}

bool failedWaitsPaused(const std::vector<std::chrono::steady_clock::time_point>& failedAt,
                       std::chrono::milliseconds pause) {
    if (failedAt.size() < 2) return true;
    const auto window = failedAt.back() - failedAt.front();
    return failedAt.size() - 1 <= static_cast<std::size_t>(window / pause);
}

}  // namespace host::testing
