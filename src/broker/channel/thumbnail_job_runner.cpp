#include "broker/channel/thumbnail_job_runner.h"
#include "foundation/platform/thread_start.h"

#include <utility>

namespace host {

ThumbnailJobRunner::~ThumbnailJobRunner() { join(); }

bool ThumbnailJobRunner::start(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (busy_) return false;
    // Not busy: the previous job has cleared the flag, its last step; the join is short.
    if (thread_.joinable()) thread_.join();
    busy_ = true;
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
    return true;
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
