// Whole-frame (or rectangle) BGRA to NV12 conversion with the row-pair converter chosen once per
// process (BT.601 limited range, identical bytes from every variant).
#pragma once

#include <cstdint>

#include "media/encode/nv12_convert.h"

namespace host {

// For each even row r below height: source rows r and r + 1 (sourceStride bytes apart) become
// luma rows r and r + 1 (destinationStride apart) and chroma row r / 2 (at chroma +
// destinationStride * r / 2). width and height must be even; an odd trailing row or column is
// left untouched. For a whole frame pass sourceStride = width * 4, destinationStride = width and
// chroma = luma + width * height.
void convertFrameToNv12(const std::uint8_t* source, std::int64_t sourceStride, int width,
                        int height, std::uint8_t* luma, std::uint8_t* chroma,
                        std::int64_t destinationStride);
// The same with a given row-pair converter (a benchmark compares the two; both give the same
// bytes).
void convertFrameToNv12(const std::uint8_t* source, std::int64_t sourceStride, int width,
                        int height, std::uint8_t* luma, std::uint8_t* chroma,
                        std::int64_t destinationStride, BgraRowPairConverter converter);

}  // namespace host
