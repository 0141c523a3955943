#include "broker/channel/bridge_work.h"

#include <utility>

#include "foundation/platform/thread_start.h"

namespace host {

BridgeWork::BridgeWork(std::function<void()> failed) : failed_(std::move(failed)) {}

BridgeWork::~BridgeWork() { finish(); }

void BridgeWork::runGuarded(const std::function<void()>& job) {
    try {
        job();
    } catch (...) {
        if (failed_) failed_();
    }
}

bool BridgeWork::post(std::function<void()> job, bool droppable) {
    std::unique_lock lock(mutex_);
    if (droppable && droppable_ >= kBridgeWorkDroppableMax) return false;
    if (!alive_) {
        // A thread that ended has left the lock for good: joining it here is short.
        if (thread_.joinable()) thread_.join();
        try {
            thread_ = startThread(ThreadRole::bridgeWork, [this] { loop(); });
            alive_ = true;
        } catch (...) {
            // No thread to spare: the call waits here, as it did before it had a thread of its own.
            lock.unlock();
            runGuarded(job);
            return true;
        }
    }
    jobs_.push_back(Job{std::move(job), droppable});
    if (droppable) ++droppable_;
    changed_.notify_all();
    return true;
}

void BridgeWork::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !jobs_.empty() || finishing_; });
        if (jobs_.empty()) {
            alive_ = false;
            return;
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        if (job.droppable) --droppable_;
        running_ = true;
        lock.unlock();
        runGuarded(job.run);
        job.run = nullptr;  // what it held goes before the work reads as idle
        lock.lock();
        running_ = false;
        changed_.notify_all();
    }
}

bool BridgeWork::idle() {
    std::lock_guard lock(mutex_);
    return jobs_.empty() && !running_;
}

bool BridgeWork::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return jobs_.empty() && !running_; });
}

void BridgeWork::finish() {
    std::thread ending;
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
        changed_.notify_all();
        ending = std::move(thread_);
    }
    if (ending.joinable()) ending.join();
    std::lock_guard lock(mutex_);
    // A job posted while the thread ended (none should be) runs with the next thread.
    finishing_ = false;
}

}  // namespace host
