#include "foundation/diagnostics/percentile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace host {

double cappedPercentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto n = static_cast<std::int64_t>(samples.size());
  auto index = static_cast<std::int64_t>(std::ceil(static_cast<double>(n) * p)) - 1;
  index = std::clamp<std::int64_t>(index, 0, n - 1);
  return std::min(samples[static_cast<std::size_t>(index)], 10000.0);
}

}  // namespace host
