#include "input/game_mouse_strings.h"

#include <string_view>

namespace host {

std::optional<std::vector<std::uint8_t>> gameMouseStringDescriptor(std::uint8_t index) {
    if (index == 0) return std::vector<std::uint8_t>{0x04, 0x03, 0x09, 0x04};
    std::string_view text;
    switch (index) {
    case 1: text = "Zorvane"; break;
    case 2: text = "Zorvane Game Mouse"; break;
    case 3: text = "ZORVANE-GAME-MOUSE"; break;
    default: return std::nullopt;
    }
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(2 + 2 * text.size()), 0x03};
    for (char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

}  // namespace host
