// The Windows calls behind ProcessFactsAccess.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/platform/process_facts.h"

namespace host {

ProcessFactsAccess windowsProcessFactsAccess();

// The SID of the user this process runs as, as its bytes (a PSID points at them); empty when the
// token cannot be read.
std::vector<std::uint8_t> processUserSid();
// A SID (a PSID) as its "S-1-..." text; nothing when it cannot be converted.
std::optional<std::string> sidText(const void* sid);

}  // namespace host
