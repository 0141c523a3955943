// The display v2 operations on a session's owned monitors: change their number, resize monitor
// "0", or give each listed output its size and place. Each asks the virtual display provider (the
// service) for the monitors, waits until Windows shows them, plans the topology around them,
// validates and applies it, waits until it settles and checks that the displays the session does
// not own are unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "display/v2/v2_access.h"

namespace host {

using DisplayV2TargetList = std::optional<std::vector<NativeDisplayTarget>>;

// Rolls back on failure itself: the provider's previous count, then the recorded topology.
void runOwnedDisplayCountChange(DisplayV2Session& session, DisplayV2ChangeResult& result,
                                const std::string& stateSession, std::uint32_t count, bool considerConsole,
                                std::uint64_t deadline, std::uint64_t restoreBudgetMs);
void changeOwnedDisplayCount(DisplayV2Session& session, DisplayV2ChangeResult& result, const NativeCcdData& baseline,
                             std::uint32_t count, std::uint64_t deadline);
// previousTargets: the owned list before the change; the session's when absent.
void resizePrimaryOwnedDisplay(DisplayV2Session& session, DisplayV2ChangeResult& result,
                               const NativeCcdData& baseline, std::uint32_t width, std::uint32_t height,
                               std::uint64_t deadline, bool reportConsoleRemoval,
                               const DisplayV2TargetList& previousTargets = std::nullopt);
void applyOwnedOutputSizes(DisplayV2Session& session, DisplayV2ChangeResult& result, const NativeCcdData& baseline,
                           std::span<const DisplayV2Output> outputs, std::uint64_t deadline, bool reportConsoleRemoval,
                           const DisplayV2TargetList& previousTargets = std::nullopt);
// Reruns a successful operation (at most 3 runs) until confirmCapture says yes.
void runWithCaptureConfirmation(DisplayV2Session& session, DisplayV2ChangeResult& result,
                                const std::function<bool()>& confirmCapture, std::uint64_t deadline,
                                const std::function<void(DisplayV2ChangeResult&)>& operation);

}  // namespace host
