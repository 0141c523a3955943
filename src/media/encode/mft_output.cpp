#include "media/encode/mft_encoder.h"

#include <stdexcept>

#include "media/frame/media_frame.h"

namespace host {

void validateMftTuning(const EncoderTuning& tuning) {
  const bool profileOk = tuning.profile == 66 || tuning.profile == 77 || tuning.profile == 100;
  const bool speedOk = tuning.qualityVsSpeed >= -1 && tuning.qualityVsSpeed <= 100;
  const bool cabacOk = !tuning.cabac || tuning.profile != 66;
  if (!profileOk || !speedOk || !cabacOk) throw std::runtime_error("Unsupported encoder tuning");
}

bool annexBHasNalType(const std::vector<std::uint8_t>& bytes, int type) {
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i + 4 < n; ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      if ((bytes[i + 3] & 0x1F) == type) return true;
      i += 2;
    }
  }
  return false;
}

std::optional<Frame> mftOutputFrame(const std::uint8_t* data, std::size_t length,
                                    std::int64_t sampleTime,
                                    std::vector<std::uint8_t>& sequenceHeaders,
                                    const std::function<void()>& readSequenceHeaders) {
  Frame frame;
  frame.bytes = toAnnexB(data, length);
  if (frame.bytes.empty()) return std::nullopt;
  frame.keyFrame = annexBHasNalType(frame.bytes, 5);
  frame.timestamp = static_cast<std::uint64_t>(sampleTime < 0 ? 0 : sampleTime) / 10;
  if (frame.keyFrame && !(annexBHasNalType(frame.bytes, 7) && annexBHasNalType(frame.bytes, 8))) {
    if (sequenceHeaders.empty() && readSequenceHeaders) readSequenceHeaders();
    if (sequenceHeaders.empty()) throw std::runtime_error("H264 sequence headers unavailable");
    frame.bytes.insert(frame.bytes.begin(), sequenceHeaders.begin(), sequenceHeaders.end());
  }
  return frame;
}

void collectMftOutput(const std::function<MftOutputStep()>& processOutput, std::vector<Frame>& out) {
  int emptyInARow = 0;
  for (;;) {
    MftOutputStep step = processOutput();
    if (step.needMoreInput) return;
    if (!step.frame) {
      if (++emptyInARow >= kMftEmptyOutputLimit) throw std::runtime_error("Receive H264 output");
      continue;
    }
    emptyInARow = 0;
    out.push_back(std::move(*step.frame));
  }
}

}  // namespace host
