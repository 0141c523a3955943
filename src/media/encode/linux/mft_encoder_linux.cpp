#include <stdexcept>

#include "media/encode/mft_encoder.h"

namespace host {

std::unique_ptr<EncoderImplementation> makeMftEncoder(std::int32_t, std::int32_t, std::int32_t,
                                                      std::int32_t, const EncoderTuning&) {
  throw std::runtime_error("Microsoft H.264 encoder is not available on this platform");
}

}  // namespace host
