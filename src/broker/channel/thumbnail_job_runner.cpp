#include "broker/channel/thumbnail_job_runner.h"

#include <utility>

#include "foundation/platform/thread_start.h"

namespace host {

ThumbnailJobRunner::~ThumbnailJobRunner() { join(); }

ThumbnailJobRunner::Start ThumbnailJobRunner::start(const std::string& id, std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (busy_) return id == id_ ? Start::alreadyRunning : Start::busy;
    // Not busy: the previous job has cleared the flag, its last step; the join is short.
    if (thread_.joinable()) thread_.join();
    busy_ = true;
    id_ = id;
    try {
        thread_ = startThread(ThreadRole::thumbnailJob, [this, job = std::move(job)] {
            try {
                job();
            } catch (...) {
            }
            std::lock_guard done(mutex_);
            busy_ = false;
        });
    } catch (...) {
        busy_ = false;
        throw;
    }
    return Start::started;
}

void ThumbnailJobRunner::join() {
    std::thread running;
    {
        std::lock_guard lock(mutex_);
        running = std::move(thread_);
    }
    if (running.joinable()) running.join();
}

bool ThumbnailJobRunner::busy() {
    std::lock_guard lock(mutex_);
    return busy_;
}

}  // namespace host
