// The USB string descriptors of the game mouse, the virtual HID mouse the host can present over
// USB redirection: looked up by string index for GET_DESCRIPTOR requests of type STRING.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace host {

// Index 0: the language list (0x0409); 1 manufacturer, 2 product, 3 serial number, each
// bLength, type 3 and UTF-16LE text. Nothing for any other index; the language is not consulted.
std::optional<std::vector<std::uint8_t>> gameMouseStringDescriptor(std::uint8_t index);

}  // namespace host
