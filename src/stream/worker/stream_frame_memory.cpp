#include "stream/worker/stream_frame_memory.h"

#include "media/frame/frame_memory.h"

namespace host {

void requireStreamFrameMemory(std::uint32_t sourceWidth, std::uint32_t sourceHeight, std::uint32_t targetWidth,
                              std::uint32_t targetHeight) {
    const FrameLayout layout{sourceWidth, sourceHeight, targetWidth, targetHeight, true};
    requireFrameLayoutMemory(std::span<const FrameLayout>(&layout, 1));
}

}  // namespace host
