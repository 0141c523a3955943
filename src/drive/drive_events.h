// Drive reason codes as the small numbers the operational log carries, and the drive event
// ("hostAction", action 247) with its short and long forms. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "foundation/events/event_log.h"

namespace host::drive {

inline constexpr std::uint64_t kDriveAction = 247;
// A delete that Windows had already made (a WinFsp cleanup) was refused by the client: the file
// is still there. Short form, error = the refusal's reason.
inline constexpr std::uint32_t kDeleteRefusedStage = 17;
// A folder listing left out entries whose names Windows cannot take, or a list of shares left out
// shares that fail their checks. Long form, once per listing or list: expected = the entries or
// shares the client listed, missing = those left out.
inline constexpr std::uint32_t kOddNamesStage = 18;

// 1 to 12 for the reason codes of the table, 99 for any other text.
std::uint32_t driveReasonNumber(std::string_view code);

// The values of one drive event. A negative expected or missing gives the short form ("action",
// "stage", "ok", "error"); otherwise "expected" and "missing" follow "ok", and "cause" ends the
// record when it is not 0. "error" is the reason's number, 0 without a reason.
std::vector<OperationalEventValue> driveEventValues(std::uint32_t stage, bool ok, std::int64_t expected,
                                                    std::int64_t missing, std::string_view reason, std::uint32_t cause);

// Where drive events go; the operational log unless a test gives its own.
using DriveEventSink = std::function<void(const std::vector<OperationalEventValue>& values)>;
DriveEventSink operationalDriveEvents();

// Writes one drive event to the operational log; never throws.
void recordDriveEvent(std::uint32_t stage, bool ok, std::int64_t expected, std::int64_t missing,
                      std::string_view reason, std::uint32_t cause);

}  // namespace host::drive
