// The write path of the share file system: a Windows write becomes "write" requests of at most
// 256 KiB, at most eight outstanding, awaited oldest first. What Windows is told afterwards
// follows from the outcome: a write whose chunk failed is reported as failed, even when leading
// chunks landed (those still count for the file's size and times, and the cached data is dropped).
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <string>

#include "drive/drive_requests.h"

namespace host::drive::fs {

inline constexpr std::uint64_t kWriteChunk = 262144;
inline constexpr std::size_t kWritesOutstanding = 8;

struct WriteOutcome {
    std::uint32_t status = 0;   // the first failure's NTSTATUS, 0 when every chunk landed
    std::uint64_t written = 0;  // bytes from the start that landed before the first failure
};

// Waits for one result at most `timeoutMs`; false when the time ran out.
using ResultWait = std::function<bool(const std::shared_future<Result>& result, std::uint64_t timeoutMs)>;
ResultWait steadyResultWait();
// The same wait measured on an injected steady clock (polling the result), for tests that move
// time by hand.
ResultWait clockResultWait(std::function<std::int64_t()> nowMs);

WriteOutcome writeChunks(Backend& backend, const std::string& share, const std::string& path, std::uint64_t start,
                         const std::uint8_t* data, std::uint64_t length, std::uint64_t timeoutMs,
                         const ResultWait& wait = steadyResultWait());

// The NTSTATUS the Write callback answers: the failure whenever a chunk failed.
std::uint32_t writeAnswer(const WriteOutcome& outcome);
// Whether the chunks that landed are applied to the handle (size, times, dirty).
bool writeLanded(const WriteOutcome& outcome);

}  // namespace host::drive::fs
