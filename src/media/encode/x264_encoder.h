// The x264 software encoder backend: Baseline H.264 from CPU NV12 pictures with zero delay, a
// CRF capped by a VBV at the stream bitrate and refilled by the pictures' timestamps (in
// microseconds), unchanged macroblocks handed to x264, and reference invalidation over the
// pictures since the last IDR. Available where libx264 was found at build time; elsewhere
// opening it fails with X264Failure 2.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media/frame/pixel_rect.h"
#include "media/encode/encoder.h"

struct x264_param_t;  // x264.h
struct x264_picture_t;

namespace host {

struct X264Settings {
  std::string preset = "ultrafast";  // applied with the tune "zerolatency"
  std::string profile = "baseline";  // applied after every other parameter
  double rateFactor = 0;             // CRF; 0 or less: derived from bits per pixel
  std::int32_t vbvBufferMs = 500;
  std::int32_t vbvMaxKbit = 24000;
  std::uint32_t threads = 0;          // 0: automatic (processors of the process, 1..8)
  std::int32_t referenceFrames = 1;   // clamped to 1..16
  std::string cpuLimit;               // empty or "x86-64-v2"
  bool skipUnchanged = true;
  std::vector<std::pair<std::string, std::string>> extraParameters;
};

struct X264RateControl {
  std::int32_t bitrateKbps = 0;
  std::int32_t vbvBufferKbit = 0;
  double rateFactor = 0;
};

X264Settings defaultX264Settings();
// The defaults with threads from encoder.json's "x264Threads" (1..8, else 0).
X264Settings loadX264Settings();

X264RateControl x264RateControl(std::int32_t width, std::int32_t height, std::uint32_t fps,
                                std::uint32_t bitrate, const X264Settings& settings);

// Threads for the automatic setting from the processors in the process affinity mask (0 when
// unreadable or empty): clamped to 1..8.
std::uint32_t x264AutomaticThreads(std::uint32_t affinityProcessors);
// Processors in the process affinity mask, 0 when it cannot be read.
std::uint32_t processAffinityProcessorCount();
// The threads x264 opens with under these settings: theirs, else the automatic count.
std::uint32_t x264ThreadCount(const X264Settings& settings);

// Compares picture (NV12, width x height) with previous in 16-byte chunks per row, copies each
// differing chunk into previous and marks its macroblock 0 in macroblockInfo (ceil(width / 16) x
// ceil(height / 16) bytes, all set to 1 first, the x264 constant-macroblock flag). Afterwards
// previous equals picture.
void markUnchangedMacroblocks(const std::uint8_t* picture, std::uint8_t* previous,
                              std::uint8_t* macroblockInfo, std::int32_t width,
                              std::int32_t height);
// The same when picture is known to differ from previous only inside changedAreas (pixels;
// clipped to the picture): only the macroblocks the areas touch are compared and copied, every
// other one is marked unchanged. With a true claim the result equals markUnchangedMacroblocks'.
void markUnchangedMacroblocksIn(const std::uint8_t* picture, std::uint8_t* previous,
                                std::uint8_t* macroblockInfo, std::int32_t width,
                                std::int32_t height,
                                const std::vector<capture::PixelRect>& changedAreas);
// The same map without touching previous (for a picture that replaces it afterwards): over the
// whole picture, or with changedAreas only where they say the picture may differ.
void findUnchangedMacroblocks(const std::uint8_t* picture, const std::uint8_t* previous,
                              std::uint8_t* macroblockInfo, std::int32_t width,
                              std::int32_t height,
                              const std::vector<capture::PixelRect>* changedAreas);

// What the opened x264 encoder reports about its parameters (for checks and tests).
struct X264OpenedParameters {
  int threads = 0;
  int slicedThreads = 0;
  int frameReference = 0;
  int dpbSize = 0;
  int keyintMax = 0;
  int bframes = 0;
  int cabac = 0;
  int vbvMaxBitrate = 0;
  int vbvBufferSize = 0;
  float rateFactor = 0;
  int colourMatrix = 0;
  int fullRange = 0;
  int mbInfo = 0;
  unsigned cpuFlags = 0;
};

class X264Encoder : public EncoderImplementation {
 public:
  // Throws X264Failure or the frame memory errors ("frame_layout_unsupported", ...).
  X264Encoder(std::int32_t width, std::int32_t height, std::uint32_t fps, std::uint32_t bitrate,
              const X264Settings& settings);
  ~X264Encoder() override;

  void encode(const std::uint8_t* nv12, std::uint64_t timestamp, std::vector<Frame>& out) override;
  // Uses the picture's change areas when they are relative to the last picture compared.
  void encodePicture(const EncoderPicture& picture, std::uint64_t timestamp,
                     std::vector<Frame>& out) override;
  // Marks the picture's macroblocks against the previous picture (nothing before the first
  // frame or without skipUnchanged); a lent encode of the same picture uses these marks.
  std::optional<bool> comparePicture(const EncoderPicture& picture) override;
  void drain(std::vector<Frame>& out) override;
  bool setBitrate(std::uint32_t bitsPerSecond) override;
  std::uint32_t bitrate() override;
  EncoderTuning tuning() override;
  void requestKeyFrame() override;
  bool invalidateReference(std::uint64_t timestamp) override;
  bool enableReferenceInvalidation() override;

  X264OpenedParameters openedParameters() const;
  // The opened encoder's full x264 parameters, so that a comparison can open x264 alike. Their
  // texts are this encoder's own: open with them while it lives.
  void x264Parameters(x264_param_t& out) const;
  std::size_t referenceWindowCapacity() const;
  // Whether the last encode handed x264 macroblock information, and that information.
  bool lastPassedMacroblockInfo() const;
  const std::vector<std::uint8_t>& macroblockInfo() const;

  struct State;

 private:
  void encodeBytes(const std::uint8_t* nv12, std::uint64_t timestamp, std::vector<Frame>& out,
                   const EncoderPicture* known);
  // Encodes a picture whose macroblock information is in place and hands out its frame.
  void encodeMarked(x264_picture_t& picture, std::uint64_t timestamp, bool forced,
                    std::vector<Frame>& out);

  std::unique_ptr<State> state_;
};

// makeX264Encoder: the backend as an owned EncoderImplementation.
std::unique_ptr<EncoderImplementation> makeX264Encoder(std::int32_t width, std::int32_t height,
                                                       std::uint32_t fps, std::uint32_t bitrate,
                                                       const X264Settings& settings);

// Whether this build carries libx264.
bool x264Available();

}  // namespace host
