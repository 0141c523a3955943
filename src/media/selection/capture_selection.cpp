#include "media/selection/capture_selection.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/text/text.h"

namespace host {
namespace {

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

bool validRect(const capture::PixelRect& r) {
  if (r.right <= r.left || r.bottom <= r.top) return false;
  const std::int64_t width = static_cast<std::int64_t>(r.right) - r.left;
  const std::int64_t height = static_cast<std::int64_t>(r.bottom) - r.top;
  return width <= 536870911 && width * height <= 0x1FFFFFFFFFFFFFFFll;
}

bool intersects(const capture::PixelRect& a, const capture::PixelRect& b) {
  return std::max(a.left, b.left) < std::min(a.right, b.right) && std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}

bool sameMonitor(const CaptureMonitor& a, const CaptureMonitor& b) {
  return a.name == b.name && a.identity == b.identity && a.rect == b.rect;
}

std::int32_t coordinate(const Json& element, std::string_view name) {
  const Json& value = jsonMember(&element, name);
  if (!value.isNumber() || !isWholeNumberInRange(std::get<double>(value), -2147483648.0, 2147483647.0)) {
    fail("Invalid monitor coordinate");
  }
  return static_cast<std::int32_t>(std::get<double>(value));
}

std::u16string text(const Json& element, std::string_view name) {
  const Json& value = jsonMember(&element, name);
  return value.isString() ? toWide(std::get<std::string>(value)) : std::u16string();
}

}  // namespace

CaptureSelection parseCaptureDisplays(const Json& message, const capture::PixelRect& area) {
  CaptureSelection selection{area, {}};
  const Json& displays = jsonMember(&message, "captureDisplays");
  if (!displays.isArray() || std::get<JsonArray>(displays).size() > 2) fail("Validated owned monitor selection is required");
  for (const Json& element : std::get<JsonArray>(displays)) {
    CaptureMonitor monitor;
    monitor.name = text(element, "name");
    monitor.identity = text(element, "identity");
    monitor.rect.left = coordinate(element, "left");
    monitor.rect.top = coordinate(element, "top");
    monitor.rect.right = coordinate(element, "right");
    monitor.rect.bottom = coordinate(element, "bottom");
    selection.monitors.push_back(std::move(monitor));
  }
  return selection;
}

void validateCaptureSelection(const CaptureSelection& selection, const std::vector<CaptureMonitor>& present) {
  const std::vector<CaptureMonitor>& selected = selection.monitors;
  if (selected.empty() || selected.size() > 2) fail("Only the selected owned virtual monitors can be captured");
  const capture::PixelRect& area = selection.area;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const CaptureMonitor& m = selected[i];
    if (m.name.size() < 11 || m.name.rfind(u"\\\\.\\DISPLAY", 0) != 0 || m.identity.empty() || !validRect(m.rect)) {
      fail("Invalid owned virtual monitor geometry");
    }
    if (m.rect.left < area.left || m.rect.top < area.top || m.rect.right > area.right || m.rect.bottom > area.bottom) {
      fail("Selected monitor lies outside the validated capture area");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (selected[j].name == m.name || intersects(selected[j].rect, m.rect)) {
        fail("Overlapping virtual monitors cannot be captured");
      }
    }
    std::size_t matches = 0;
    for (const CaptureMonitor& p : present) matches += sameMonitor(p, m) ? 1 : 0;
    if (matches != 1) fail("Selected virtual monitor changed; reconnect the session");
    total += static_cast<std::int64_t>(m.rect.width()) * m.rect.height();
  }
  // Inside the area and without overlap, equal areas mean the monitors tile it exactly.
  const std::int64_t areaPixels =
      (static_cast<std::int64_t>(area.right) - area.left) * (static_cast<std::int64_t>(area.bottom) - area.top);
  if (!validRect(area) || areaPixels != total) {
    fail("Virtual monitors must be adjacent; gaps or console displays are not captured");
  }
  for (const CaptureMonitor& p : present) {
    if (!intersects(p.rect, area)) continue;
    bool chosen = false;
    for (const CaptureMonitor& m : selected) chosen = chosen || sameMonitor(p, m);
    if (!chosen) fail("A console or unselected monitor intersects the capture area");
  }
}

capture::PixelRect validateOwnedCaptureArea(const std::u16string& name, const std::u16string& identity,
                                            const std::vector<CaptureMonitor>& present,
                                            const capture::PixelRect& modeRect) {
  const CaptureMonitor wanted{name, identity, modeRect, false};
  const CaptureMonitor* found = nullptr;
  std::size_t matches = 0;
  for (const CaptureMonitor& p : present) {
    if (p.name == name && p.identity == identity) {
      ++matches;
      found = &p;
    }
  }
  if (matches != 1 || found->rect != modeRect) fail("Selected virtual monitor changed; reconnect the session");
  validateCaptureSelection(CaptureSelection{modeRect, {wanted}}, present);
  return modeRect;
}

}  // namespace host
