/*
 * Checks which texts a slot keeps and which parts of the trace beginAttempt and clear reset. Each
 * test builds its own NativeRecoveryTrace, so the process-wide one is not touched.
 */
#include "display/recovery/recovery_trace.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(RecoveryTraceTest, SlotsKeepOnlyTheirOwnNames) {
    struct Case {
        std::size_t slot;
        const char* text;
        const char* stored;
    };
    // Empty text takes the same fallback as an unknown name: "none" for the path, "failed" for the
    // worker. "none" is a name of its own for the retirement slot, and "Succeeded" with a capital
    // is not accepted for the worker.
    for (const Case& c : {Case{kRecoveryQuiescent, "started", "failed"}, Case{kRecoveryPath, "ok", "none"},
                          Case{kRecoveryBlocker, "failed", "failed"}, Case{kRecoveryHold, "failed", "failed"},
                          Case{kRecoveryPath, "", "none"}, Case{kRecoveryWorker, "", "failed"},
                          Case{kRecoveryRetirement, "none", "none"}, Case{kRecoveryWorker, "restore_history", "restore_history"},
                          Case{kRecoveryWorker, "Succeeded", "failed"}, Case{kRecoveryLedger, "ledger_bytes", "ledger_bytes"},
                          Case{kRecoveryBlocker, "retry_budget_exhausted", "retry_budget_exhausted"}}) {
        SCOPED_TRACE(std::string(recoverySlotKey(c.slot)) + " " + c.text);
        NativeRecoveryTrace trace;
        EXPECT_EQ(trace.slotText(c.slot), "none");
        trace.record(c.slot, c.text);
        EXPECT_EQ(trace.slotText(c.slot), c.stored);
    }
}

TEST(RecoveryTraceTest, AnAttemptStartsItsOwnSlotsOverAndClearEmptiesEverything) {
    NativeRecoveryTrace trace;
    for (std::size_t slot = 0; slot < kRecoverySlotCount; ++slot) trace.record(slot, "failed");
    trace.setAttempts(1, true);
    trace.beginAttempt("expired_retirement", 2, 5000);
    EXPECT_EQ(trace.slotText(kRecoveryPath), "expired_retirement");
    for (std::size_t slot : {kRecoveryBlocker, kRecoveryLedger, kRecoveryHold}) EXPECT_EQ(trace.slotText(slot), "failed");
    for (std::size_t slot : {kRecoveryQuiescent, kRecoveryRetirement, kRecoveryWorker}) EXPECT_EQ(trace.slotText(slot), "none");
    EXPECT_EQ(trace.counters().attempts, 2u);
    // Still true from setAttempts(1, true): beginAttempt changes the count from 1 to 2 and sets
    // the tick, but leaves the flag.
    EXPECT_TRUE(trace.counters().budgetExhausted);
    EXPECT_EQ(trace.counters().lastAttemptTick, 5000u);

    // The hyphen makes this an unknown path, so it replaces the earlier "expired_retirement" with
    // "none" rather than leaving the old path in view.
    trace.beginAttempt("expired-restore", 3, 6000);
    EXPECT_EQ(trace.slotText(kRecoveryPath), "none");

    trace.clear();
    for (std::size_t slot = 0; slot < kRecoverySlotCount; ++slot) EXPECT_EQ(trace.slotText(slot), "none");
    EXPECT_EQ(trace.counters().attempts, 0u);
    EXPECT_FALSE(trace.counters().budgetExhausted);
    EXPECT_EQ(trace.counters().lastAttemptTick, 0u);
}

}  // namespace
}  // namespace host
