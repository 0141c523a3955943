// The 16-bit groups of one side of an IPv6 address text, for the broker origin parser and
// the canonical IPv6 text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace host {

// `text` is one side of an address: no brackets, no "::". Colon-separated pieces of 1 to 4
// hexadecimal digits (either case); the last piece may instead be a dotted IPv4 address of
// four decimal parts (1 to 3 digits, no leading zero, below 256), giving two groups. An
// empty text gives no groups. Anything else throws std::runtime_error("invalid_broker_origin").
std::vector<std::uint16_t> parseIpv6Groups(std::string_view text);

}  // namespace host
