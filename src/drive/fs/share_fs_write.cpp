/*
 * Splits one write into chunk requests, keeps a bounded queue of pending results and folds them
 * into a single outcome. The queue is settled from the front, so the written count always
 * describes an unbroken run from the start of the data. The first failure fixes the status and
 * stops new chunks, but those already sent are still awaited. How long a result is waited for is
 * decided by the ResultWait passed in, which lets a caller replace real time.
 */
#include "drive/fs/share_fs_write.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <utility>

#include "drive/fs/share_fs_rules.h"

namespace host::drive::fs {

ResultWait steadyResultWait() {
    return [](const std::shared_future<Result>& result, std::uint64_t timeoutMs) {
        // Anything but ready counts as a timeout, including a deferred future, which wait_for
        // never runs.
        return result.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
    };
}

ResultWait clockResultWait(std::function<std::int64_t()> nowMs) {
    return [nowMs = std::move(nowMs)](const std::shared_future<Result>& result, std::uint64_t timeoutMs) {
        // The cap keeps a huge timeout from turning negative in the cast, which would put the
        // deadline in the past.
        const std::int64_t deadline = nowMs() + static_cast<std::int64_t>(std::min<std::uint64_t>(timeoutMs, INT32_MAX));
        for (;;) {
            // The result is looked at before the clock, so one that is ready wins even when the
            // deadline has passed. The 2 ms are real time, which keeps the loop from spinning
            // while the injected clock stands still.
            if (result.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready) return true;
            if (nowMs() >= deadline) return false;
        }
    };
}

WriteOutcome writeChunks(Backend& backend, const std::string& share, const std::string& path, std::uint64_t start,
                         const std::uint8_t* data, std::uint64_t length, std::uint64_t timeoutMs,
                         const ResultWait& wait) {
    WriteOutcome outcome;
    std::deque<std::pair<std::uint64_t, std::shared_future<Result>>> queue;
    // Takes the oldest pending chunk and adds its result to the outcome. Each call may wait the
    // full timeoutMs, so the limit is per result, not for the whole write.
    auto settle = [&] {
        auto [end, future] = std::move(queue.front());
        queue.pop_front();
        std::string error;
        if (!wait(future, timeoutMs)) {
            error = "drive_timeout";
        } else {
            try {
                // Reached only once the wait succeeded, so get() has a result to return; an
                // exception stored in the future is treated as a failed write.
                error = future.get().error;
            } catch (const std::exception&) {
                error = "drive_io_failed";
            }
        }
        if (outcome.status != status::kSuccess) return;  // later results are only awaited
        // The handle is open during a write, so "drive_not_found" maps to kFileInvalid here.
        if (!error.empty())
            outcome.status = ntStatusFromDriveError(error, true);
        else if (end > outcome.written)
            outcome.written = end;
    };
    std::uint64_t position = 0;
    // A zero length sends nothing and ends as a success with 0 bytes written.
    while (position < length && outcome.status == status::kSuccess) {
        const std::uint64_t chunk = std::min(length - position, kWriteChunk);
        Request request;
        request.op = Op::Write;
        request.share = share;
        request.path = path;
        request.offset = start + position;
        request.data.assign(data + position, data + position + chunk);
        // Advanced before queueing, so the queue holds each chunk's end. For 300000 bytes the ends
        // are 262144 and 300000.
        position += chunk;
        queue.emplace_back(position, backend.call(std::move(request)).share());
        // Settling at eight makes room before a ninth request goes out.
        if (queue.size() == kWritesOutstanding) settle();
    }
    while (!queue.empty()) settle();
    return outcome;
}

std::uint32_t writeAnswer(const WriteOutcome& outcome) { return outcome.status; }

// A failure after some leading chunks still counts as landed; a failure of the first chunk does
// not.
bool writeLanded(const WriteOutcome& outcome) { return outcome.status == status::kSuccess || outcome.written != 0; }

}  // namespace host::drive::fs
