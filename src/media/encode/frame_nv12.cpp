/*
 * Converts a BGRA picture to NV12 by walking it two rows at a time and handing each pair to a
 * row-pair converter, which writes two luma rows and the one chroma row they share.
 */
#include "media/encode/frame_nv12.h"

namespace host {

void convertFrameToNv12(const std::uint8_t* source, std::int64_t sourceStride, int width,
                        int height, std::uint8_t* luma, std::uint8_t* chroma,
                        std::int64_t destinationStride) {
  convertFrameToNv12(source, sourceStride, width, height, luma, chroma, destinationStride,
                     selectedBgraRowPairConverter());
}

void convertFrameToNv12(const std::uint8_t* source, std::int64_t sourceStride, int width,
                        int height, std::uint8_t* luma, std::uint8_t* chroma,
                        std::int64_t destinationStride, BgraRowPairConverter convert) {
  // Clearing the lowest bit rounds an odd width down, 1921 to 1920, since two columns share one
  // chroma sample.
  const int evenWidth = width & ~1;
  for (int r = 0; r + 1 < height; r += 2) {
    const std::uint8_t* s0 = source + sourceStride * r;
    std::uint8_t* y0 = luma + destinationStride * r;
    convert(s0, s0 + sourceStride, y0, y0 + destinationStride,
            chroma + destinationStride * (r / 2), evenWidth);
  }
}

}  // namespace host
