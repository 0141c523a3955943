// The service's side of the clipboard diagnostics: each "clip.diag" the session worker sends is
// checked and written to the operational event log as a "hostAction" event with action 253. A
// diagnostic carries only small numbers (stage, success, reason numbers, a Win32 detail and the
// transfer's format, item count and size, and how many failures of its stage the worker held back
// since the last one it sent); a malformed or foreign one leaves no trace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/text/json.h"

namespace host {

using ClipboardEventSink = std::function<void(const std::vector<std::pair<const char*, std::uint64_t>>& values)>;

// The sink of the real event log.
ClipboardEventSink operationalClipboardEvents();

// True when the event was written.
bool recordClipboardDiagnostic(const Json& message, const std::string& sessionId, const ClipboardEventSink& sink);

}  // namespace host
