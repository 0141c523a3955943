#include "media/capture/stream_statistics.h"

#include <algorithm>
#include <cmath>

namespace host {
namespace {

std::uint64_t absoluteDifference(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

bool HitchHistory::isPeriodic(std::uint64_t t) const {
  if (records.size() < 3 || records.back() >= t) return false;
  std::uint64_t g = UINT64_MAX;
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (records[i] < records[i - 1]) return false;
    g = std::min(g, records[i] - records[i - 1]);
  }
  if (g <= 99999) return false;
  for (std::size_t i = 1; i < records.size(); ++i) {
    const std::uint64_t gap = records[i] - records[i - 1];
    const std::uint64_t k = (gap + g / 2) / g;
    if (k < 1 || absoluteDifference(k * g, gap) > 30000) return false;
  }
  const std::uint64_t d = t - records.back();
  const std::uint64_t k = (d + g / 2) / g;
  return k >= 1 && k <= 6 && absoluteDifference(k * g, d) <= 30000;
}

void appendUnsignedMember(std::string& text, std::string_view name, std::uint32_t value) {
  if (text.size() > 1) text += ',';
  text += '"';
  text += name;
  text += "\":";
  text += std::to_string(value);
}

}  // namespace host
