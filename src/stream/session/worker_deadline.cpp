#include "stream/session/worker_deadline.h"

namespace host {

void WorkerDeadline::arm(WorkerDeadlineKind kind, std::int64_t nowMs) {
    armUntil(kind, nowMs + workerDeadlineRule(kind).lengthMs);
}

void WorkerDeadline::armUntil(WorkerDeadlineKind kind, std::int64_t dueMs) {
    std::lock_guard lock(mutex_);
    kind_ = dueMs > 0 ? kind : WorkerDeadlineKind::none;
    dueMs_ = dueMs > 0 ? dueMs : 0;
}

void WorkerDeadline::end() {
    std::lock_guard lock(mutex_);
    kind_ = WorkerDeadlineKind::none;
    dueMs_ = 0;
}

void WorkerDeadline::end(WorkerDeadlineKind kind) {
    std::lock_guard lock(mutex_);
    if (kind_ != kind) return;
    kind_ = WorkerDeadlineKind::none;
    dueMs_ = 0;
}

WorkerDeadlineKind WorkerDeadline::kind() const {
    std::lock_guard lock(mutex_);
    return kind_;
}

WorkerDeadlineKind WorkerDeadline::passedAt(std::int64_t nowMs) const {
    std::lock_guard lock(mutex_);
    const std::int64_t due = dueMs_.load();
    return due > 0 && nowMs >= due ? kind_ : WorkerDeadlineKind::none;
}

}  // namespace host
