#include "media/capture/desktop/nv12_block.h"

#include <stdexcept>

#include "media/capture/tracks/parallel_work.h"
#include "media/encode/frame_nv12.h"

namespace host {

void convertBlockToNv12(std::span<std::uint8_t> nv12, std::int32_t frameWidth, std::int32_t frameHeight,
                        const std::uint8_t* source, std::int64_t sourcePitch, const capture::PixelRect& block,
                        BgraRowPairConverter converter, ParallelBands* bands) {
  const auto invalid = [] { throw std::runtime_error("Invalid NV12 block conversion"); };
  if (frameWidth <= 0 || frameHeight <= 0 || (frameWidth & 1) != 0 || (frameHeight & 1) != 0) invalid();
  if (frameWidth > 0x1FFFFFFF) invalid();
  const std::uint64_t pixels = static_cast<std::uint64_t>(frameWidth) * static_cast<std::uint64_t>(frameHeight);
  if (pixels > 0xAAAAAAAAull) invalid();
  const std::uint64_t frameBytes = pixels * 3 / 2;
  if (source == nullptr) invalid();
  if (block.left >= block.right || block.top >= block.bottom) invalid();
  if (((block.left | block.top | block.right | block.bottom) & 1) != 0) invalid();
  if (block.left < 0 || block.top < 0 || block.right > frameWidth || block.bottom > frameHeight) invalid();
  if (sourcePitch < static_cast<std::int64_t>(block.width()) * 4 || nv12.size() < frameBytes) invalid();

  const std::size_t w = static_cast<std::size_t>(frameWidth);
  std::uint8_t* luma = nv12.data() + static_cast<std::size_t>(block.top) * w + static_cast<std::size_t>(block.left);
  std::uint8_t* chroma =
      nv12.data() + (static_cast<std::size_t>(frameHeight) + static_cast<std::size_t>(block.top / 2)) * w +
      static_cast<std::size_t>(block.left);
  const std::int32_t rowPairs = block.height() / 2;
  if (bands == nullptr || bands->bands() < 2 || rowPairs < static_cast<std::int32_t>(bands->bands())) {
    convertFrameToNv12(source, sourcePitch, block.width(), block.height(), luma, chroma,
                       static_cast<std::int64_t>(w), converter);
    return;
  }
  const auto count = static_cast<std::int64_t>(bands->bands());
  bands->run([&](unsigned band) {
    const std::int64_t first = rowPairs * static_cast<std::int64_t>(band) / count;
    const std::int64_t end = rowPairs * (static_cast<std::int64_t>(band) + 1) / count;
    convertFrameToNv12(source + 2 * first * sourcePitch, sourcePitch, block.width(), static_cast<int>(2 * (end - first)),
                       luma + static_cast<std::size_t>(2 * first) * w, chroma + static_cast<std::size_t>(first) * w,
                       static_cast<std::int64_t>(w), converter);
  });
}

unsigned nv12ConversionBands(std::int32_t width, std::int32_t height, unsigned threads) {
  // At 1920 x 1080 the helpers' hand-offs cost two cores more than they save (measured), so bands
  // start there only from four threads.
  const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
  const bool banded = (threads >= 2 && pixels >= 2560 * 1440) || (threads >= 4 && pixels >= 1920 * 1080);
  return banded ? threads : 1;
}

bool isEncodableFrameSize(std::uint64_t width, std::uint64_t height) {
  if (width < 16 || height < 16 || width > 0xFFFFFFFFull || height > 0xFFFFFFFFull) return false;
  if ((width & 1) != 0 || (height & 1) != 0) return false;
  if (width > 0x1FFFFFFF || height > 0x7FFFFFFF) return false;
  return width * height <= 0xAAAAAAAAull;
}

}  // namespace host
