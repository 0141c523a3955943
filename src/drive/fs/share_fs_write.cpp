#include "drive/fs/share_fs_write.h"

#include <chrono>
#include <deque>
#include <exception>
#include <utility>

#include "drive/fs/share_fs_rules.h"

namespace host::drive::fs {

ResultWait steadyResultWait() {
    return [](std::future<Result>& result, std::uint64_t timeoutMs) {
        return result.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
    };
}

WriteOutcome writeChunks(Backend& backend, const std::string& share, const std::string& path, std::uint64_t start,
                         const std::uint8_t* data, std::uint64_t length, std::uint64_t timeoutMs,
                         const ResultWait& wait) {
    WriteOutcome outcome;
    std::deque<std::pair<std::uint64_t, std::future<Result>>> queue;
    auto settle = [&] {
        auto [end, future] = std::move(queue.front());
        queue.pop_front();
        std::string error;
        if (!wait(future, timeoutMs)) {
            error = "drive_timeout";
        } else {
            try {
                error = future.get().error;
            } catch (const std::exception&) {
                error = "drive_io_failed";
            }
        }
        if (outcome.status != status::kSuccess) return;  // later results are only awaited
        if (!error.empty())
            outcome.status = ntStatusFromDriveError(error, true);
        else if (end > outcome.written)
            outcome.written = end;
    };
    std::uint64_t position = 0;
    while (position < length && outcome.status == status::kSuccess) {
        const std::uint64_t chunk = std::min(length - position, kWriteChunk);
        Request request;
        request.op = Op::Write;
        request.share = share;
        request.path = path;
        request.offset = start + position;
        request.data.assign(data + position, data + position + chunk);
        position += chunk;
        queue.emplace_back(position, backend.call(std::move(request)));
        if (queue.size() == kWritesOutstanding) settle();
    }
    while (!queue.empty()) settle();
    return outcome;
}

std::uint32_t writeAnswer(const WriteOutcome& outcome) { return outcome.status; }

bool writeLanded(const WriteOutcome& outcome) { return outcome.status == status::kSuccess || outcome.written != 0; }

}  // namespace host::drive::fs
