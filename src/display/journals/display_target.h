// One owned virtual monitor as the journal records name it, and the size rule the records apply.
// The topology engine keeps the same members; the records need only these.
#pragma once

#include <cstdint>
#include <string>

namespace host {

struct NativeDisplayTarget {
    std::string id;  // "0" or "1"
    std::uint32_t adapterLow = 0;
    std::int32_t adapterHigh = 0;
    std::uint32_t target = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const NativeDisplayTarget&, const NativeDisplayTarget&) = default;
};

// Even sides, at least 320 x 180, width at most 536870911, height at most 2147483647, and at most
// 2863311530 pixels: a size an NV12 frame buffer can hold.
inline bool validDisplaySize(std::uint64_t width, std::uint64_t height) {
    return width % 2 == 0 && height % 2 == 0 && width >= 320 && height >= 180 && width <= 536870911 &&
           height <= 2147483647 && width * height <= 2863311530ULL;
}

}  // namespace host
