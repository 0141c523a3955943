#include "pipe/pipe_frame.h"

#include <utility>

namespace host {
namespace {

const PipeIoAccess& defaultAccess() {
    static const PipeIoAccess access = platformPipeIoAccess();
    return access;
}

std::int64_t deadlineValue(const PipeDeadline* deadline) {
    return deadline == nullptr ? 0 : deadline->load(std::memory_order_relaxed);
}

bool askWakeCallback(const PipeWakeSource& wake) {
    if (!wake.callback) return false;
    try {
        return wake.callback();
    } catch (...) {
        return false;
    }
}

// One transfer over an operation already open; a message's pieces share one, so that a message
// costs one operation rather than one per piece.
bool transferWith(const PipeIoAccess& access, PipeOperation& operation, bool write, void* buffer,
                  std::uint32_t count, const std::atomic<bool>& stopFlag, std::int64_t timeoutMs,
                  const PipeDeadline* deadline, const PipeWakeSource* wakeSource) {
    if (count == 0) return true;
    if (stopFlag.load()) return false;
    PipeOperation* op = &operation;
    auto* cursor = static_cast<std::uint8_t*>(buffer);
    std::uint32_t remaining = count;
    while (remaining > 0) {
        if (stopFlag.load()) return false;
        std::uint32_t moved = 0;
        const PipeIoStatus started = op->issue(cursor, remaining, moved);
        if (started == PipeIoStatus::failed) return false;
        if (started == PipeIoStatus::completed) {
            if (moved == 0 || moved > remaining) return false;
            cursor += moved;
            remaining -= moved;
            continue;
        }

        const std::int64_t pendingSince = access.steadyMs();
        bool cancel = false;
        bool advanced = false;
        while (!cancel && !advanced) {
            const PipeWaitStatus waited = op->wait(wakeSource ? wakeSource->handle : 0,
                                                   wakeSource != nullptr, kPipeWaitTickMs);
            switch (waited) {
            case PipeWaitStatus::wake:
                if (!askWakeCallback(*wakeSource)) {
                    cancel = true;
                    break;
                }
                // A wake handle that stays signalled would otherwise keep the wait from ever
                // reaching a tick: look at the limits here as well.
                [[fallthrough]];
            case PipeWaitStatus::tick: {
                // Every deadline value of 0 or less means "no deadline": the time-out then
                // applies, and a negative value never switches both limits off.
                const std::int64_t now = access.steadyMs();
                const std::int64_t due = deadlineValue(deadline);
                const bool deadlineReached = due > 0 && now >= due;
                const bool timeoutReached = timeoutMs > 0 && due <= 0 && now - pendingSince >= timeoutMs;
                const bool writeStalled = write && now - pendingSince > kPipeWriteStallMs;
                cancel = stopFlag.load() || writeStalled || deadlineReached || timeoutReached;
                break;
            }
            case PipeWaitStatus::completed: {
                const PipeIoStatus done = op->result(moved);
                if (done == PipeIoStatus::failed) return false;
                if (done == PipeIoStatus::pending) break;  // spurious readiness: keep waiting
                if (moved == 0 || moved > remaining) return false;
                cursor += moved;
                remaining -= moved;
                advanced = true;
                break;
            }
            case PipeWaitStatus::failed:
                cancel = true;
                break;
            }
        }
        if (cancel) {
            op->cancel();
            return false;
        }
    }
    return true;
}

}  // namespace

bool transferPipeBytes(const PipeIoAccess& access, const PipeHandle& pipe, bool write, void* buffer,
                       std::uint32_t count, const std::atomic<bool>& stopFlag, std::int64_t timeoutMs,
                       const PipeDeadline* deadline, const PipeWakeSource* wakeSource) {
    if (count == 0) return true;
    if (stopFlag.load()) return false;
    if (!pipe) return false;
    std::unique_ptr<PipeOperation> op = access.open(pipe, write);
    if (!op) return false;
    return transferWith(access, *op, write, buffer, count, stopFlag, timeoutMs, deadline, wakeSource);
}

bool transferPipeBytes(const PipeHandle& pipe, bool write, void* buffer, std::uint32_t count,
                       const std::atomic<bool>& stopFlag, std::int64_t timeoutMs,
                       const PipeDeadline* deadline, const PipeWakeSource* wakeSource) {
    return transferPipeBytes(defaultAccess(), pipe, write, buffer, count, stopFlag, timeoutMs,
                             deadline, wakeSource);
}

bool writePipeMessage(const PipeIoAccess& access, const PipeHandle& pipe, bool isText,
                      std::vector<std::uint8_t> payload, const std::atomic<bool>& stopFlag,
                      std::mutex& writeMutex, const PipeDeadline* deadline) {
    std::vector<std::uint8_t> owned = std::move(payload);
    if (owned.empty() || owned.size() > kMaxPipePayloadBytes) return false;
    const auto length = static_cast<std::uint32_t>(owned.size() + 1);
    std::uint8_t header[5] = {
        static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
        static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24),
        static_cast<std::uint8_t>(isText ? 0 : 1)};
    bool ok = false;
    // A small message leaves in one write: as two, the reader would wake for the header and again
    // for the payload. A large one is not copied for the header's sake.
    constexpr std::size_t kJoinedBytes = 64 * 1024;
    const bool joined = owned.size() <= kJoinedBytes;
    if (joined) owned.insert(owned.begin(), header, header + sizeof header);
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        if (stopFlag.load() || !pipe) return false;
        std::unique_ptr<PipeOperation> op = access.open(pipe, true);
        if (!op) return false;
        ok = (joined || transferWith(access, *op, true, header, sizeof header, stopFlag, 0, deadline, nullptr)) &&
             transferWith(access, *op, true, owned.data(), static_cast<std::uint32_t>(owned.size()), stopFlag, 0,
                          deadline, nullptr);
    }
    std::vector<std::uint8_t>().swap(owned);
    return ok;
}

bool writePipeMessage(const PipeHandle& pipe, bool isText, std::vector<std::uint8_t> payload,
                      const std::atomic<bool>& stopFlag, std::mutex& writeMutex,
                      const PipeDeadline* deadline) {
    return writePipeMessage(defaultAccess(), pipe, isText, std::move(payload), stopFlag, writeMutex,
                            deadline);
}

bool readPipeMessage(const PipeIoAccess& access, const PipeHandle& pipe, bool& isText,
                     std::vector<std::uint8_t>& payload, const std::atomic<bool>& stopFlag,
                     std::int64_t timeoutMs, const PipeDeadline* deadline,
                     const PipeWakeSource* wakeSource) {
    if (stopFlag.load() || !pipe) return false;
    std::unique_ptr<PipeOperation> op = access.open(pipe, false);
    if (!op) return false;
    // The length and the flag in one transfer: every frame has both, and each transfer costs the
    // reader a call into the system.
    std::uint8_t header[5] = {};
    if (!transferWith(access, *op, false, header, sizeof header, stopFlag, timeoutMs, deadline, wakeSource)) {
        return false;
    }
    const std::uint32_t length = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                                 std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
    // Unsigned wrap-around folds the lengths 0 and 1 into the refused range.
    if (length - 2u > kMaxPipePayloadBytes - 1u) return false;
    const std::uint8_t flag = header[4];
    if (flag > 1) return false;
    payload.resize(length - 1);
    isText = flag == 0;
    return transferWith(access, *op, false, payload.data(), length - 1, stopFlag, timeoutMs, deadline, wakeSource);
}

bool readPipeMessage(const PipeHandle& pipe, bool& isText, std::vector<std::uint8_t>& payload,
                     const std::atomic<bool>& stopFlag, std::int64_t timeoutMs,
                     const PipeDeadline* deadline, const PipeWakeSource* wakeSource) {
    return readPipeMessage(defaultAccess(), pipe, isText, payload, stopFlag, timeoutMs, deadline,
                           wakeSource);
}

std::optional<Json> readServiceReply(const PipeIoAccess& access, const PipeHandle& pipe,
                                     const std::atomic<bool>& stopFlag, std::int64_t timeoutMs, std::size_t maxBytes) {
    bool isText = false;
    std::vector<std::uint8_t> payload;
    if (!readPipeMessage(access, pipe, isText, payload, stopFlag, timeoutMs, nullptr, nullptr) || !isText ||
        payload.size() > maxBytes)
        return std::nullopt;
    return parseControlJson(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

bool writePipeText(const PipeHandle& pipe, const std::string& text, const std::atomic<bool>& stopFlag,
                   std::mutex& writeMutex, const PipeDeadline* deadline) {
    return writePipeMessage(pipe, true, std::vector<std::uint8_t>(text.begin(), text.end()), stopFlag,
                            writeMutex, deadline);
}

}  // namespace host
