// The nearest-rank percentile the latency and stream statistics report, capped at 10000 (ms).
#pragma once

#include <vector>

namespace host {

// Sorts ascending and answers the element at ceil(n x p) - 1 (clamped to 0..n - 1), at most
// 10000; 0 for an empty list.
double cappedPercentile(std::vector<double> samples, double p);

}  // namespace host
