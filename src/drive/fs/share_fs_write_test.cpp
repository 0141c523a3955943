/*
 * Runs the chunked write against a backend that records each request and answers it immediately,
 * failing at one chosen offset. The tests compare the recorded requests with the expected split,
 * and the outcome with the point of failure. Timeouts are produced by a hand-written wait
 * function, so no test has to sit through a real one.
 */
#include "drive/fs/share_fs_write.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "drive/fs/share_fs_rules.h"

namespace host::drive::fs {
namespace {

// Answers each write at once: the chunk at `failAt` fails with `error`, every other one lands.
class ChunkDrive : public Backend {
public:
    // The promise is fulfilled before its future is returned, so the default wait finds the result
    // ready at once.
    std::future<Result> call(Request request) override {
        std::lock_guard guard(lock);
        seen.push_back(request);
        std::promise<Result> promise;
        Result result;
        if (request.offset == failAt) result.error = error;
        promise.set_value(std::move(result));
        return promise.get_future();
    }
    std::mutex lock;
    std::vector<Request> seen;
    // The default matches no offset used here, so every chunk lands unless a test sets it.
    std::uint64_t failAt = UINT64_MAX;
    std::string error;
};

TEST(DriveShareFsWrite, OneMebibyteGoesOutInFourChunks) {
    ChunkDrive drive;
    // 1048576 bytes are exactly four chunks of 262144, with no short one at the end.
    const std::vector<std::uint8_t> data(1048576, 7);
    const WriteOutcome outcome = writeChunks(drive, "s1", "f", 0, data.data(), data.size(), 70000);
    EXPECT_EQ(writeAnswer(outcome), status::kSuccess);
    EXPECT_EQ(outcome.written, 1048576u);
    ASSERT_EQ(drive.seen.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(drive.seen[i].op, Op::Write);
        EXPECT_EQ(drive.seen[i].offset, i * kWriteChunk);
        EXPECT_EQ(drive.seen[i].data.size(), kWriteChunk);
        // No chunk may ask for truncation, as each writes only its own part of the file.
        EXPECT_FALSE(drive.seen[i].truncate);
    }
}

TEST(DriveShareFsWrite, LaterChunkFailureIsReportedNotSwallowed) {
    struct Case {
        const char* error;
        std::uint32_t status;
    };
    const Case cases[] = {
        {"drive_no_space", status::kDiskFull},
        {"drive_timeout", status::kIoTimeout},
        {"drive_io_failed", status::kUnexpectedNetworkError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        ChunkDrive drive;
        // The third chunk fails. All four go out before the first is settled, since fewer than
        // eight are pending, and the fourth lands. Even so, written stays at 524288, the end of
        // the second chunk.
        drive.failAt = 2 * kWriteChunk;
        drive.error = c.error;
        const std::vector<std::uint8_t> data(1048576, 7);
        const WriteOutcome outcome = writeChunks(drive, "s1", "f", 0, data.data(), data.size(), 70000);
        EXPECT_EQ(writeAnswer(outcome), c.status) << "a lost chunk is never answered as done";
        EXPECT_EQ(outcome.written, 2 * kWriteChunk);
        EXPECT_TRUE(writeLanded(outcome)) << "the leading chunks still count for size and times";
    }
    ChunkDrive first;
    first.failAt = 0;
    first.error = "drive_read_only";
    // Ten bytes make a single chunk, so its failure leaves nothing landed.
    const std::vector<std::uint8_t> data(10, 1);
    const WriteOutcome none = writeChunks(first, "s1", "f", 0, data.data(), data.size(), 70000);
    EXPECT_EQ(writeAnswer(none), status::kMediaWriteProtected);
    EXPECT_FALSE(writeLanded(none));
}

TEST(DriveShareFsWrite, ResultThatNeverComesTimesOut) {
    ChunkDrive drive;
    const std::vector<std::uint8_t> data(300000, 1);
    std::vector<std::uint64_t> waited;
    const WriteOutcome outcome = writeChunks(drive, "s1", "f", 5, data.data(), data.size(), 70000,
                                             [&](const std::shared_future<Result>&, std::uint64_t ms) {
                                                 waited.push_back(ms);
                                                 // The first wait reports a timeout and the second a
                                                 // result. That later success must neither clear the
                                                 // status nor raise the written count.
                                                 return waited.size() > 1;
                                             });
    EXPECT_EQ(writeAnswer(outcome), status::kIoTimeout);
    EXPECT_EQ(outcome.written, 0u);
    // The second chunk is still awaited after the first timed out, and gets the full 70000 ms
    // again.
    EXPECT_EQ(waited, (std::vector<std::uint64_t>{70000, 70000}));
    ASSERT_EQ(drive.seen.size(), 2u);
    // The file offset is the write's start plus the position in the data: 5 + 262144 = 262149,
    // with the remaining 37856 bytes.
    EXPECT_EQ(drive.seen[1].offset, 5 + kWriteChunk);
    EXPECT_EQ(drive.seen[1].data.size(), 300000 - kWriteChunk);
}

}  // namespace
}  // namespace host::drive::fs
