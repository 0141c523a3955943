// The record of the topology a session's display v2 changes replaced, and the way back to it:
// the record is written before the first change, kept across later ones, and put back after a
// failure, at the end of the session or by a short-lived worker after a crash. When the recorded
// topology cannot come back, the physical console display alone is brought back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "display/v2/v2_access.h"

namespace host {

inline constexpr std::uint64_t kDisplayV2RestoreBudgetMs = 12000;

// Recorded owned monitors that differ now (id, adapter or target), against the recorded count.
struct RecordedDisplayV2Comparison {
    std::uint32_t changed = 0;
    std::uint32_t recorded = 0;
};
RecordedDisplayV2Comparison compareRecordedOwned(const DisplayV2State& record,
                                                 std::span<const NativeDisplayTarget> ownedNow);

// Writes a fresh record of the snapshot's active paths, the owned monitors and the console
// unless a record exists whose owned monitors have not all changed (such a record only gains a
// console it lacked). An unreadable record is set aside. freshRecord tells whether it wrote one.
bool ensureDisplayV2StateRecorded(DisplayV2Session& session, const std::string& sessionId,
                                  const NativeCcdData& snapshot, bool* freshRecord = nullptr);
// True when the record is gone; false without a remove slot or when it throws.
bool clearDisplayV2State(const DisplayV2Session& session);

// Puts the recorded topology back within budgetMs; never throws. The session is no longer
// active afterwards.
DisplayV2RestoreResult restoreDisplayV2Topology(DisplayV2Session& session, std::uint64_t budgetMs);
// Brings the console display back next to the present desktop; never throws.
bool restoreConsoleDisplayV2(DisplayV2Session& session, const DisplayV2Console& console,
                             const std::optional<DisplayV2State>& record, std::uint64_t deadline);

// {"type":"worker.v2.restored","outcome":..,...,"remapped":..}
std::string displayV2RestoredJson(const DisplayV2RestoreResult& result);

}  // namespace host
