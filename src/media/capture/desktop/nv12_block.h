// Writing a rectangle of BGRA pixels into an NV12 frame at its place, and the size test every
// encodable frame passes. All CPU paths that put pixels into an NV12 frame go through here, so
// they share the one BT.601 converter.
#pragma once

#include <cstdint>
#include <span>

#include "media/frame/pixel_rect.h"
#include "media/encode/nv12_convert.h"

namespace host {

class ParallelBands;

// Converts block's pixels, read from source (the block's top-left pixel, sourcePitch bytes per
// row), into the NV12 frame of frameWidth x frameHeight at the block's place. Throws
// std::runtime_error "Invalid NV12 block conversion" unless the frame size is non-zero, even,
// within 0x1FFFFFFF wide and 0xAAAAAAAA pixels; source is not null; the block is non-empty, has
// even edges and lies inside the frame; the pitch holds a block row and nv12 the whole frame.
// With bands, the block's rows are cut into that many bands of whole row pairs, converted at once
// (the same bytes as without).
void convertBlockToNv12(std::span<std::uint8_t> nv12, std::int32_t frameWidth, std::int32_t frameHeight,
                        const std::uint8_t* source, std::int64_t sourcePitch, const capture::PixelRect& block,
                        BgraRowPairConverter converter = selectedBgraRowPairConverter(),
                        ParallelBands* bands = nullptr);

// How many row bands a whole picture of width x height is converted in when threads threads may
// convert it (the caller's and threads - 1 helpers): pictures of 2560 x 1440 pixels and more
// from two threads, 1920 x 1080 and more from four; otherwise 1 (the caller's thread alone).
unsigned nv12ConversionBands(std::int32_t width, std::int32_t height, unsigned threads);

// Both at least 16, even, width <= 0x1FFFFFFF, height <= 0x7FFFFFFF, width x height <=
// 0xAAAAAAAA.
bool isEncodableFrameSize(std::uint64_t width, std::uint64_t height);

}  // namespace host
