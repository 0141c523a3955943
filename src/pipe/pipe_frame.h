// The frame every message between the service and a worker travels in: a 4-byte little-endian
// length (payload + 1), a flag byte (0 text, 1 binary) and 1 byte .. 4 MiB of payload. Transfers
// are bounded by the caller's stop flag, an idle time-out, a deadline on the machine-wide
// monotonic clock and an optional wake source, all looked at on 100 ms ticks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/text/json.h"

namespace host {

inline constexpr std::uint32_t kMaxPipePayloadBytes = 4194304;
inline constexpr std::uint32_t kMaxPipeFrameLength = kMaxPipePayloadBytes + 1;  // 0x400001
// The largest text frame a session's worker takes from the service. The service checks every text
// it makes of a client's or the broker's message against it: written again by the JSON writer, a
// 64 KiB message can grow to four times its size, and the worker ends at a larger frame.
inline constexpr std::size_t kWorkerControlMaxBytes = 65536;
inline constexpr std::int64_t kPipeWaitTickMs = 100;
// A write that makes no progress for longer than this fails whatever the caller allowed.
inline constexpr std::int64_t kPipeWriteStallMs = 5000;

// One open pipe end. What it holds is the binding's (a HANDLE, a socket); portable code only
// passes it on. Shared so that a reader thread and the owner that tears it down both stay valid.
struct PipeEndpoint {
    virtual ~PipeEndpoint() = default;
};
using PipeHandle = std::shared_ptr<PipeEndpoint>;

// A waitable object of the platform: a HANDLE value on Windows, a file descriptor on Linux.
using WaitableHandle = std::intptr_t;

// While a transfer waits and `handle` becomes signalled, `callback` decides: true keeps
// waiting, false abandons the transfer. A missing or throwing callback counts as false.
struct PipeWakeSource {
    WaitableHandle handle = 0;
    std::function<bool()> callback;
};

// Deadline in steady milliseconds; 0 or less means none. Read anew on every tick.
using PipeDeadline = std::atomic<std::int64_t>;

enum class PipeIoStatus { completed, pending, failed };
enum class PipeWaitStatus { completed, wake, tick, failed };

// One overlapped operation with its own event. Mirrors ReadFile/WriteFile, the 100 ms
// WaitForMultipleObjects, GetOverlappedResult without waiting, and CancelIoEx followed by a
// waiting GetOverlappedResult. Destroying the record releases its event.
struct PipeOperation {
    std::function<PipeIoStatus(std::uint8_t* buffer, std::uint32_t count, std::uint32_t& moved)> issue;
    std::function<PipeWaitStatus(WaitableHandle wake, bool hasWake, std::int64_t waitMs)> wait;
    // completed with `moved` set, pending when not finished yet, failed otherwise.
    std::function<PipeIoStatus(std::uint32_t& moved)> result;
    std::function<void()> cancel;
};

struct PipeIoAccess {
    // Null when the operation's event cannot be created.
    std::function<std::unique_ptr<PipeOperation>(const PipeHandle& pipe, bool write)> open;
    // steadyMilliseconds of the machine.
    std::function<std::int64_t()> steadyMs;
    // Cancels every pending transfer on the pipe (they fail) and closes it, so the other end
    // sees the pipe break. Later transfers on this end fail.
    std::function<void(const PipeHandle& pipe)> cancelAndClose;
};

PipeIoAccess platformPipeIoAccess();

// Moves exactly `count` bytes. `timeoutMs` (<= 0: none) bounds how long one pending operation
// may wait and restarts after every partial transfer; it applies only while there is no
// deadline. A pending write never waits longer than kPipeWriteStallMs. Never throws for I/O.
bool transferPipeBytes(const PipeIoAccess& access, const PipeHandle& pipe, bool write, void* buffer,
                       std::uint32_t count, const std::atomic<bool>& stopFlag, std::int64_t timeoutMs,
                       const PipeDeadline* deadline, const PipeWakeSource* wakeSource);
bool transferPipeBytes(const PipeHandle& pipe, bool write, void* buffer, std::uint32_t count,
                       const std::atomic<bool>& stopFlag, std::int64_t timeoutMs,
                       const PipeDeadline* deadline, const PipeWakeSource* wakeSource);

// Writes one whole frame under `writeMutex`. The payload is released before return. An empty
// or oversized payload is refused without taking the mutex.
bool writePipeMessage(const PipeIoAccess& access, const PipeHandle& pipe, bool isText,
                      std::vector<std::uint8_t> payload, const std::atomic<bool>& stopFlag,
                      std::mutex& writeMutex, const PipeDeadline* deadline);
bool writePipeMessage(const PipeHandle& pipe, bool isText, std::vector<std::uint8_t> payload,
                      const std::atomic<bool>& stopFlag, std::mutex& writeMutex,
                      const PipeDeadline* deadline);

// Reads one whole frame; one reader per pipe end, no lock. On failure the outputs hold whatever
// the steps reached.
bool readPipeMessage(const PipeIoAccess& access, const PipeHandle& pipe, bool& isText,
                     std::vector<std::uint8_t>& payload, const std::atomic<bool>& stopFlag,
                     std::int64_t timeoutMs, const PipeDeadline* deadline,
                     const PipeWakeSource* wakeSource);
bool readPipeMessage(const PipeHandle& pipe, bool& isText, std::vector<std::uint8_t>& payload,
                     const std::atomic<bool>& stopFlag, std::int64_t timeoutMs,
                     const PipeDeadline* deadline, const PipeWakeSource* wakeSource);

// The bound on one reply the worker reads from its service during an exchange.
inline constexpr std::size_t kServiceReplyMaxBytes = 4096;

// One service reply: a text frame read within the time-out under the stop flag, of at most
// `maxBytes`, parsed as control JSON. Nothing for a failed or timed-out read, a binary frame or
// a longer payload; a payload that does not parse throws the parser's error.
std::optional<Json> readServiceReply(const PipeIoAccess& access, const PipeHandle& pipe,
                                     const std::atomic<bool>& stopFlag, std::int64_t timeoutMs,
                                     std::size_t maxBytes = kServiceReplyMaxBytes);

// Text helpers over the same frames.
bool writePipeText(const PipeHandle& pipe, const std::string& text, const std::atomic<bool>& stopFlag,
                   std::mutex& writeMutex, const PipeDeadline* deadline);

}  // namespace host
