// Which monitors a stream captures: the owned virtual monitors chosen for it must cover its
// capture area exactly, with no console display, unselected monitor or gap inside. The record
// that names them, its reading from a message ("captureDisplays"), and the check that a
// selection still describes the present desktop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/text/json.h"
#include "media/frame/pixel_rect.h"

namespace host {

// One desktop monitor: GDI device name ("\\.\DISPLAY" and a number), adapter identity (device
// id, "|", registry device key), rectangle in desktop coordinates, primary flag (false in
// monitors read from a message).
struct CaptureMonitor {
  std::u16string name;
  std::u16string identity;
  capture::PixelRect rect;
  bool primary = false;
  friend bool operator==(const CaptureMonitor&, const CaptureMonitor&) = default;
};

struct CaptureSelection {
  capture::PixelRect area;
  std::vector<CaptureMonitor> monitors;  // at most two
};

// The selection for area from message["captureDisplays"]. Throws "Validated owned monitor
// selection is required" (missing, not an array, more than two), "Invalid monitor coordinate"
// (a coordinate missing, not an integer or outside 32 bits) and "Invalid UTF8 text".
CaptureSelection parseCaptureDisplays(const Json& message, const capture::PixelRect& area);

// Returns when the selection describes the present desktop; otherwise throws, the first failing
// rule naming the error: "Only the selected owned virtual monitors can be captured", "Invalid
// owned virtual monitor geometry", "Selected monitor lies outside the validated capture area",
// "Overlapping virtual monitors cannot be captured", "Selected virtual monitor changed; reconnect
// the session", "Virtual monitors must be adjacent; gaps or console displays are not captured",
// "A console or unselected monitor intersects the capture area".
void validateCaptureSelection(const CaptureSelection& selection, const std::vector<CaptureMonitor>& present);

// A display's validated capture rectangle: exactly one present monitor with that name, identity
// and exactly the mode rectangle, which must then pass validateCaptureSelection as the whole
// area. Throws the texts above.
capture::PixelRect validateOwnedCaptureArea(const std::u16string& name, const std::u16string& identity,
                                            const std::vector<CaptureMonitor>& present,
                                            const capture::PixelRect& modeRect);

}  // namespace host
