// How stream-profile recovery last went, one reason name per step, for the diagnostics. Each slot
// keeps only names of its own closed set, so a report never shows a made-up reason: anything else
// is stored as "none" (the path) or "failed" (every other slot).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace host {

enum NativeRecoverySlot : std::size_t {
    kRecoveryPath = 0,
    kRecoveryBlocker = 1,
    kRecoveryQuiescent = 2,
    kRecoveryLedger = 3,
    kRecoveryRetirement = 4,
    kRecoveryWorker = 5,
    kRecoveryHold = 6,
};
inline constexpr std::size_t kRecoverySlotCount = 7;

// "path", "blocker", "quiescent", "ledger", "retirement", "worker", "hold". Each slot's names and
// the normalisation are the diagnostics section's (recoveryReasonText).
std::string_view recoverySlotKey(std::size_t slot);

struct NativeRecoveryCounters {
    std::uint32_t attempts = 0;
    bool budgetExhausted = false;
    std::uint64_t lastAttemptTick = 0;
};

class NativeRecoveryTrace {
public:
    void record(std::size_t slot, std::string_view text);
    // Starts an attempt: the path, the attempt count and its tick; the attempt's own slots
    // (quiescent, retirement, worker) start over.
    void beginAttempt(std::string_view path, std::uint32_t attempts, std::uint64_t tick);
    void setAttempts(std::uint32_t attempts, bool exhausted);
    std::string slotText(std::size_t slot) const;
    NativeRecoveryCounters counters() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::string slots_[kRecoverySlotCount];
    NativeRecoveryCounters counters_;
};

NativeRecoveryTrace& nativeRecoveryTrace();

void traceBlocker(std::string_view name);
// Record the reason and answer false, so a check fails in one statement.
bool traceQuiescent(std::string_view name);
bool traceRetirement(std::string_view name);

}  // namespace host
