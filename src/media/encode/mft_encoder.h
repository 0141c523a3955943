// The Microsoft H.264 encoder transform backend, the encoder owner's last fallback. Windows
// binding (Media Foundation); other platforms have none and opening it fails. The output rules
// that do not touch Media Foundation live here so that they are the same everywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "media/encode/encoder.h"

namespace host {

// Opens the transform (NV12 in, H.264 out, low latency, no B frames); throws on failure with the
// step that failed, or "Microsoft H.264 encoder is not available on this platform".
std::unique_ptr<EncoderImplementation> makeMftEncoder(std::int32_t width, std::int32_t height,
                                                      std::int32_t fps, std::int32_t bitrate,
                                                      const EncoderTuning& tuning);

// Throws "Unsupported encoder tuning" unless profile is 66, 77 or 100, qualityVsSpeed is
// -1..100 and cabac comes with a profile other than 66.
void validateMftTuning(const EncoderTuning& tuning);

// True when the bytes hold a NAL unit of the given type (start codes found while offset + 4 is
// below the length).
bool annexBHasNalType(const std::vector<std::uint8_t>& bytes, int type);

// Turns one output sample of the transform into a Frame: bytes normalised to Annex B, key when
// they hold an IDR unit, timestamp = sample time (100 ns, negative as 0) / 10. A key frame
// without both SPS and PPS is prefixed with sequenceHeaders, read through readSequenceHeaders
// first while empty ("H264 sequence headers unavailable" when still empty). Empty output gives
// nothing.
std::optional<Frame> mftOutputFrame(const std::uint8_t* data, std::size_t length,
                                    std::int64_t sampleTime,
                                    std::vector<std::uint8_t>& sequenceHeaders,
                                    const std::function<void()>& readSequenceHeaders);

// The transform may answer a request for output with an empty sample now and then; this many
// in a row mean it is stalled.
inline constexpr int kMftEmptyOutputLimit = 16;

// One ProcessOutput of the transform: it needs more input, or it gave one sample, which became
// a frame or nothing (an empty output).
struct MftOutputStep {
  bool needMoreInput = false;
  std::optional<Frame> frame;
};

// Collects the transform's output into `out` until it needs more input. A transform that keeps
// answering with empty outputs never asks for input: after kMftEmptyOutputLimit of them in a
// row it has failed to deliver output ("Receive H264 output"). Errors of `processOutput` pass.
void collectMftOutput(const std::function<MftOutputStep()>& processOutput, std::vector<Frame>& out);

}  // namespace host
