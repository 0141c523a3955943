// Where configure puts the owned adapter's two displays, and the bounded device-tree walk that
// decides whether a monitor sits below the owned adapter.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "display-helper/helper_status.h"

namespace display_helper {

// Two 1920 x 1080 at 60 Hz records, side by side right of every existing display and
// top-aligned with the existing primary; the first is primary when nothing else is attached.
std::vector<AttachedDisplay> planVirtualLayout(const std::vector<AttachedDisplay>& attached,
                                               const std::vector<std::u16string>& sources);

// parentOf: CM_Get_Parent; no value when it fails. At most 16 steps, a loop ends the walk.
bool isDescendantDevNode(std::uint32_t node, std::uint32_t ancestor,
                         const std::function<std::optional<std::uint32_t>(std::uint32_t)>& parentOf);

// The "plan-test" self-test: the object of a passing run with its line end; throws the failing
// case's code.
std::string runPlanTests(const HelperSystem& system);
// The self-tests' check that a plan is refused: true when it throws.
bool planRefused(const std::function<void()>& plan);

}  // namespace display_helper
