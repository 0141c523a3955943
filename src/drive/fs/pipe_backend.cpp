/*
 * Carries drive requests over a frame stream and matches the answers to them by id. A call stores
 * its promise under a fresh id and writes the frame; an answer, a failed write or the closing
 * takes the promise out of the map and completes it. Whoever removes it under the lock is the one
 * to complete it, so no promise is set twice. Writing has a separate lock, so a slow write does
 * not hold up incoming answers.
 */
#include "drive/fs/pipe_backend.h"

#include <utility>

namespace host::drive::fs {

namespace {

Result failure(const char* code) {
    Result result;
    result.error = code;
    return result;
}

}  // namespace

PipeBackend::PipeBackend(WriteFrameFn writeFrame, std::uint32_t lastId)
    : writeFrame_(std::move(writeFrame)), lastId_(lastId) {}

PipeBackend::~PipeBackend() { failAll(); }

std::future<Result> PipeBackend::call(Request request) {
    std::promise<Result> promise;
    std::future<Result> future = promise.get_future();
    std::uint32_t id = 0;
    {
        std::lock_guard lock(pendingMutex_);
        // Ids are not reused: after 4294967295 the backend refuses calls instead of wrapping to
        // numbers that may still be pending.
        if (closed_ || lastId_ == UINT32_MAX) {
            promise.set_value(failure("drive_unavailable"));
            return future;
        }
        if (pending_.size() >= kMaxPendingRequests) {
            promise.set_value(failure("drive_busy"));
            return future;
        }
        // Taken after both refusals, so a refused call uses up no id.
        id = ++lastId_;
        pending_.emplace(id, std::move(promise));
    }
    // Inserted before the write: a response may come back before the write returns.
    const std::vector<std::uint8_t> bytes = wire::encodeFrame(wire::encodeRequestFrame(id, request));
    bool written = false;
    {
        // One frame at a time, or the bytes of two calls could mix on the stream.
        std::lock_guard lock(writeMutex_);
        written = writeFrame_ && writeFrame_(bytes);
    }
    // The promise now belongs to the map, so the failure goes through it; if failAll was quicker,
    // nothing is left to do.
    if (!written) failRequest(id);
    return future;
}

void PipeBackend::deliverResponse(const wire::Frame& frame) {
    std::promise<Result> promise;
    {
        std::lock_guard lock(pendingMutex_);
        auto found = pending_.find(frame.id);
        if (found == pending_.end()) return;
        // Moved out so that it is completed after the lock is released.
        promise = std::move(found->second);
        pending_.erase(found);
    }
    Result result;
    // An unreadable answer still completes the call, with an error, since its entry is already
    // gone from the map.
    if (!wire::parseResponse(frame, result)) result = failure("drive_io_failed");
    promise.set_value(std::move(result));
}

void PipeBackend::failRequest(std::uint32_t id) {
    std::promise<Result> promise;
    {
        std::lock_guard lock(pendingMutex_);
        auto found = pending_.find(id);
        if (found == pending_.end()) return;
        promise = std::move(found->second);
        pending_.erase(found);
    }
    promise.set_value(failure("drive_unavailable"));
}

void PipeBackend::failAll() {
    std::map<std::uint32_t, std::promise<Result>> taken;
    {
        std::lock_guard lock(pendingMutex_);
        // Set under the same lock as the swap: a later call sees closed_ and cannot add a promise
        // that nobody would fail.
        closed_ = true;
        taken.swap(pending_);
    }
    for (auto& [id, promise] : taken) promise.set_value(failure("drive_unavailable"));
}

std::size_t PipeBackend::pendingCount() {
    std::lock_guard lock(pendingMutex_);
    return pending_.size();
}

}  // namespace host::drive::fs
