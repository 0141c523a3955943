// The drive file-system helper's Backend: each call becomes a request frame on the helper's
// standard output with a fresh id, and the service's response frame completes its future. At
// most 128 requests wait for an answer; there is no time-out here, callers wait with their own.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "drive/drive_requests.h"
#include "drive/fs/fs_wire.h"

namespace host::drive::fs {

inline constexpr std::size_t kMaxPendingRequests = 128;

class PipeBackend : public Backend {
public:
    using WriteFrameFn = std::function<bool(const std::vector<std::uint8_t>&)>;

    explicit PipeBackend(WriteFrameFn writeFrame, std::uint32_t lastId = 0);
    ~PipeBackend() override;
    PipeBackend(const PipeBackend&) = delete;
    PipeBackend& operator=(const PipeBackend&) = delete;

    // Never throws for a drive failure: "drive_unavailable" once closed or out of ids,
    // "drive_busy" with 128 pending, "drive_unavailable" when the frame cannot be written.
    std::future<Result> call(Request request) override;
    // A response frame from the reader thread; an id not pending is dropped.
    void deliverResponse(const wire::Frame& frame);
    void failRequest(std::uint32_t id);
    // Closes for good and fails every pending request with "drive_unavailable".
    void failAll();
    std::size_t pendingCount();

private:
    WriteFrameFn writeFrame_;
    std::mutex pendingMutex_;
    std::mutex writeMutex_;
    bool closed_ = false;
    std::uint32_t lastId_;
    std::map<std::uint32_t, std::promise<Result>> pending_;
};

}  // namespace host::drive::fs
