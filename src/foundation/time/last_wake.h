// Time since the machine last woke from sleep or started: the heartbeat's uptime.
#pragma once

#include <cstdint>
#include <optional>

namespace host {

// Whole seconds since the last wake; nothing when the platform cannot say.
std::optional<std::uint64_t> secondsSinceLastWake();

}  // namespace host
