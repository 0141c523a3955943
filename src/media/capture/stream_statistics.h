// Small helpers of the stream statistics: the periodicity test of the hitch history, a capped
// percentile and a JSON number member writer.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/diagnostics/percentile.h"

namespace host {

// The stream's most recent hitch clocks (microseconds), oldest first, at most 5.
struct HitchHistory {
  std::deque<std::uint64_t> records;
  // True when t falls 1 to 6 whole periods (within 30 ms) after the newest record and the
  // records themselves are spaced by whole multiples of their smallest gap (at least 100 ms).
  bool isPeriodic(std::uint64_t t) const;
};

// Appends ,"name":value (no comma while text holds at most one character).
void appendUnsignedMember(std::string& text, std::string_view name, std::uint32_t value);

}  // namespace host
