/*
 * Holds the last reason text per recovery slot and the attempt counters behind one mutex, in one
 * process-wide trace. Incoming text goes through recoveryReasonText before the lock is taken, and
 * readers get copies, so no reference to guarded data leaves the class. An empty slot reads as
 * "none", which is also how a cleared trace looks.
 */
#include "display/recovery/recovery_trace.h"

#include "display/profile/recovery_diagnostics.h"

#include <stdexcept>

namespace host {
namespace {

std::size_t checkedSlot(std::size_t slot) {
    if (slot >= kRecoverySlotCount) throw std::out_of_range("recovery slot");
    return slot;
}

}  // namespace

std::string_view recoverySlotKey(std::size_t slot) { return kRecoveryStepNames[checkedSlot(slot)]; }

void NativeRecoveryTrace::record(std::size_t slot, std::string_view text) {
    std::string stored = recoveryReasonText(slot, text);
    std::lock_guard lock(mutex_);
    slots_[slot] = std::move(stored);
}

void NativeRecoveryTrace::beginAttempt(std::string_view path, std::uint32_t attempts, std::uint64_t tick) {
    std::string stored = recoveryReasonText(kRecoveryPath, path);
    std::lock_guard lock(mutex_);
    slots_[kRecoveryPath] = std::move(stored);
    // Blocker, ledger and hold keep what was recorded before the attempt, and budgetExhausted
    // keeps its value too.
    slots_[kRecoveryQuiescent] = slots_[kRecoveryRetirement] = slots_[kRecoveryWorker] = "none";
    counters_.attempts = attempts;
    counters_.lastAttemptTick = tick;
}

// Leaves lastAttemptTick alone, since changing the count or the budget starts no attempt.
void NativeRecoveryTrace::setAttempts(std::uint32_t attempts, bool exhausted) {
    std::lock_guard lock(mutex_);
    counters_.attempts = attempts;
    counters_.budgetExhausted = exhausted;
}

std::string NativeRecoveryTrace::slotText(std::size_t slot) const {
    checkedSlot(slot);
    std::lock_guard lock(mutex_);
    return slots_[slot].empty() ? "none" : slots_[slot];
}

NativeRecoveryCounters NativeRecoveryTrace::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

void NativeRecoveryTrace::clear() {
    std::lock_guard lock(mutex_);
    for (std::string& slot : slots_) slot.clear();
    counters_ = {};
}

NativeRecoveryTrace& nativeRecoveryTrace() {
    // Built on first use; the language makes that initialisation thread-safe, and later access is
    // guarded by the trace's own mutex.
    static NativeRecoveryTrace trace;
    return trace;
}

void traceBlocker(std::string_view name) { nativeRecoveryTrace().record(kRecoveryBlocker, name); }

bool traceQuiescent(std::string_view name) {
    nativeRecoveryTrace().record(kRecoveryQuiescent, name);
    return false;
}

bool traceRetirement(std::string_view name) {
    nativeRecoveryTrace().record(kRecoveryRetirement, name);
    return false;
}

}  // namespace host
