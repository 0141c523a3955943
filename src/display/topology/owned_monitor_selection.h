// Which desktop monitors a stream of the host's own virtual display captures: the owned
// monitors of a display state chosen by a selection text, as the capture's selection record,
// and the capture members of a stream description written from it.
#pragma once

#include <string>
#include <vector>

#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"
#include "media/selection/capture_selection.h"

namespace host {

// The owned virtual monitors of `state` for `selection` ("0", "1" or "all"; empty means "0"),
// in the state's order, each with the adapter identity of the present monitor that has its
// name and rectangle (empty when none). Throws "Owned virtual displays are required",
// "Unsupported virtual monitor selection", "Unknown owned virtual monitor", "Invalid owned
// virtual monitor geometry", "Both owned virtual monitors are required for all selection", or
// what validateCaptureSelection throws against `present`.
CaptureSelection selectOwnedMonitors(const DisplayState& state, const std::string& selection,
                                     const std::vector<CaptureMonitor>& present);

// Selects for the description's "monitor" and writes "captureLeft", "captureTop",
// "captureWidth", "captureHeight", "displayDeviceName" (empty unless exactly one monitor) and
// "captureDisplays" into it. Throws what selectOwnedMonitors throws and "Invalid Unicode text".
CaptureSelection applyCaptureSelection(Json& description, const DisplayState& state,
                                       const std::vector<CaptureMonitor>& present);

}  // namespace host
