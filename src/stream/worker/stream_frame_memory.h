// The stream's memory check before it captures: the frames of one capture size -> encode size
// layout (keeping the source frame) must fit the machine's available memory. Kept apart from
// the agent's headers, whose resource sample has a memory record of its own name.
#pragma once

#include <cstdint>

namespace host {

// Throws "frame_layout_unsupported", "frame_memory_unavailable" or "frame_memory_insufficient".
void requireStreamFrameMemory(std::uint32_t sourceWidth, std::uint32_t sourceHeight, std::uint32_t targetWidth,
                              std::uint32_t targetHeight);

}  // namespace host
