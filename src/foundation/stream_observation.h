// "streamObservation" records of the operational event log: the latest observability metrics
// of one stream window, per source. This file holds their vocabulary and canonical form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace host {

// The limit of a known observability metric, or no value for any other name.
std::optional<std::uint64_t> observabilityMetricLimit(std::string_view metric);

// The canonical line of a "streamObservation" record (fixed member order, accepted metrics of
// the record's source in key order), or an empty text when the record is refused.
std::string canonicalStreamObservation(const Json& record);

}  // namespace host
