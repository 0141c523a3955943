// The checks the worker's guarded display changes share: what else is on the desktop, whether an
// owned display is one monitor, and whether the service's reply agrees.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "display/topology/ccd/ccd_records.h"
#include "display/virtual/worker/native_change_request.h"
#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"
#include "media/selection/capture_selection.h"

namespace host {

using ForeignMonitor = std::tuple<std::u16string, std::int32_t, std::int32_t, std::int32_t, std::int32_t, bool>;

// Every monitor that is none of the state's owned displays, so that a change of the owned ones can
// be told apart from anything else moving.
std::vector<ForeignMonitor> foreignMonitorSet(const std::vector<CaptureMonitor>& monitors, const DisplayState& state);
bool selectsOneOwnedMonitor(const DisplayState& state, const std::string& id, const std::vector<CaptureMonitor>& monitors);
bool sameTargetSizes(const std::vector<NativeDisplayTarget>& a, const std::vector<NativeDisplayTarget>& b);
bool nativeReplyAgreed(const NativeWorkerViewportReply& reply, bool pending);
// The service's state carries this lease with its change-pending flag as given; false when it
// cannot be read.
bool nativeLeaseHeld(const Json& snapshot, const std::string& leaseKey, bool pending);
// A change that could not put the outputs back leaves the display needing recovery.
void markNativeChangeUnrestored(DisplayState& display);

}  // namespace host
