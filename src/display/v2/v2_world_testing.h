// A small display world for the display v2 operations' tests: a topology that takes what is
// applied to it, a provider of owned monitors, display-v2.state in memory and a hand-driven
// clock, each with the faults a test asks for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "display/v2/v2_access.h"

namespace host::testing {

struct DisplayV2World {
    NativeCcdData current;
    std::vector<NativeDisplayTarget> owned;  // as the service publishes them
    std::optional<std::string> stateFile;
    std::optional<std::string> badFile;
    std::uint64_t clock = 1000;

    // Faults and what the world saw.
    std::vector<std::uint32_t> configureFlags;
    std::uint32_t rejectValidations = 0;  // the next N validations answer 31
    std::function<void(DisplayV2World&)> afterApply;
    std::function<std::vector<NativeDisplayTarget>(std::uint32_t count)> countAnswer;  // default: a fitting list
    std::vector<std::uint32_t> countRequests;
    std::vector<std::string> resizeRequests;  // "id:WxH"
    std::uint32_t resizeFailures = 0;          // the next N resizes answer nothing

    // Every slot bound to this world; now and sleep advance the clock.
    DisplayV2Access access();
    // The active paths with their source rectangles, sorted: "adapter:target@x,y WxH".
    std::vector<std::string> activeLayout() const;
};

// Owned "0" (1920 x 1080) shown at the origin, a foreign monitor of the same size to its right:
// the machine a count change starts from.
DisplayV2World countChangeWorld();

}  // namespace host::testing
