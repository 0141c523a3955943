/*
 * Tests the pipe backend without a pipe or a second thread: a recorder stands in for the writer
 * and decodes the frames, and the tests hand answers straight to deliverResponse. Together they
 * cover the numbering of requests, the limit on pending ones, good and bad answers, failed writes
 * and the closing.
 */
#include "drive/fs/pipe_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

namespace host::drive::fs {
namespace {

struct Written {
    std::mutex lock;
    std::vector<wire::Frame> frames;
    bool refuse = false;
};

// The function keeps a reference to w, so a test declares its Written before the backend, which
// still holds the function when it is destroyed.
PipeBackend::WriteFrameFn recorder(Written& w) {
    return [&w](const std::vector<std::uint8_t>& bytes) {
        std::lock_guard guard(w.lock);
        // Refuses before anything is recorded, so a failed write leaves no frame behind.
        if (w.refuse) return false;
        std::size_t at = 0;
        wire::Frame frame;
        // Decoded with the real reader, so the tests can look at ids instead of bytes, and a frame
        // that cannot be read back fails at once.
        EXPECT_TRUE(wire::readFrame(
            [&](std::uint8_t* buffer, std::size_t capacity) {
                const std::size_t n = std::min(capacity, bytes.size() - at);
                std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, buffer);
                at += n;
                return n;
            },
            frame));
        w.frames.push_back(frame);
        return true;
    };
}

Request stat() {
    Request r;
    r.share = "s1";
    return r;
}

wire::Frame response(std::uint32_t id, std::string text, std::vector<std::uint8_t> data = {}) {
    wire::Frame f;
    f.kind = wire::kResponse;
    f.id = id;
    f.text = std::move(text);
    f.data = std::move(data);
    return f;
}

// A wait of zero seconds looks at the state without blocking.
bool pipeBackendReady(const std::future<Result>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

TEST(DrivePipeBackend, IdsLimitAndAnswers) {
    Written w;
    PipeBackend backend(recorder(w));
    std::vector<std::future<Result>> pending;
    // Fills the backend to its limit. Ids start at 1, so pending[i] belongs to id i + 1: the
    // answer to id 2 below completes pending[1].
    for (int i = 0; i < 128; ++i) pending.push_back(backend.call(stat()));
    auto busy = backend.call(stat());
    // Checked before get(), which would block for good if the call had been queued and not
    // refused.
    ASSERT_TRUE(pipeBackendReady(busy));
    EXPECT_EQ(busy.get().error, "drive_busy");
    ASSERT_EQ(w.frames.size(), 128u) << "the refused call wrote no frame";
    EXPECT_EQ(w.frames.front().id, 1u);
    EXPECT_EQ(w.frames.back().id, 128u);

    backend.deliverResponse(response(2, R"({"ok":true})"));
    const Result empty = pending[1].get();
    EXPECT_EQ(empty.error, "");
    EXPECT_EQ(empty.entry, Entry{});
    backend.deliverResponse(response(2, R"({"error":"drive_not_found"})"));  // a second answer is dropped
    backend.deliverResponse(response(3, R"({"error":"drive_not_found"})", {1, 2}));
    const Result failed = pending[2].get();
    EXPECT_EQ(failed.error, "drive_not_found");
    EXPECT_TRUE(failed.data.empty());
    backend.deliverResponse(response(4, R"({"ok":false})"));
    EXPECT_EQ(pending[3].get().error, "drive_io_failed");
    // Well-formed JSON that is too long counts as an unreadable answer, just as the "ok":false
    // above does.
    backend.deliverResponse(response(5, R"({"ok":true,"x":")" + std::string(70000, 'a') + "\"}"));
    EXPECT_EQ(pending[4].get().error, "drive_io_failed");
    backend.deliverResponse(response(6, R"({"ok":true})", {9}));
    EXPECT_EQ(pending[5].get().data, std::vector<std::uint8_t>{9});
    // Ids 2 to 6 have been answered, so 128 - 5 = 123 remain; the second answer to id 2 changed
    // nothing.
    EXPECT_EQ(backend.pendingCount(), 123u);

    backend.failAll();
    // Starts at 6, because get() has already used up the futures at 1 to 5.
    for (std::size_t i = 6; i < pending.size(); ++i) EXPECT_EQ(pending[i].get().error, "drive_unavailable");
    pending.erase(pending.begin(), pending.end());
    EXPECT_EQ(backend.call(stat()).get().error, "drive_unavailable");
    std::lock_guard guard(w.lock);
    // Still 128: the call made after the closing was refused without writing a frame.
    EXPECT_EQ(w.frames.size(), 128u);
}

TEST(DrivePipeBackend, FailedWriteAndSpentIds) {
    Written w;
    w.refuse = true;
    PipeBackend backend(recorder(w));
    auto refused = backend.call(stat());
    EXPECT_EQ(refused.get().error, "drive_unavailable");
    // A failed write must also free its place, or failures would slowly fill the limit of 128.
    EXPECT_EQ(backend.pendingCount(), 0u);
    backend.deliverResponse(response(1, R"({"ok":true})"));  // a late answer finds nothing

    Written last;
    // Starts one short of the last id: the first call gets 4294967295 and the second is refused.
    PipeBackend nearEnd(recorder(last), 4294967294u);
    auto lastOne = nearEnd.call(stat());
    EXPECT_EQ(nearEnd.call(stat()).get().error, "drive_unavailable");
    std::lock_guard guard(last.lock);
    ASSERT_EQ(last.frames.size(), 1u);
    EXPECT_EQ(last.frames[0].id, 4294967295u);
}

}  // namespace
}  // namespace host::drive::fs
