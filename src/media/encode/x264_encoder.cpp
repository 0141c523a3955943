#include "media/encode/x264_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

#include "media/frame/frame_memory.h"
#include "media/encode/encoder_settings.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#define ZORVANE_X264_MARK_SSE2 1
#endif

#ifdef ZORVANE_HAVE_X264
#include <cstdarg>
extern "C" {
#include <x264.h>
}
#endif

namespace host {

X264Settings defaultX264Settings() { return X264Settings{}; }

X264Settings loadX264Settings() {
  X264Settings settings = defaultX264Settings();
  settings.threads = readX264Threads();
  return settings;
}

X264RateControl x264RateControl(std::int32_t width, std::int32_t height, std::uint32_t fps,
                                std::uint32_t bitrate, const X264Settings& settings) {
  X264RateControl rc;
  rc.bitrateKbps = static_cast<std::int32_t>(std::max<std::uint32_t>(1, bitrate / 1000));
  const std::int64_t vbv = static_cast<std::int64_t>(rc.bitrateKbps) *
                           std::max<std::int32_t>(1, settings.vbvBufferMs) / 1000;
  const std::int32_t perPicture = std::max<std::int32_t>(
      1, rc.bitrateKbps / static_cast<std::int32_t>(std::max<std::uint32_t>(1, fps)));
  const std::int32_t cap = std::max<std::int32_t>(1, settings.vbvMaxKbit);
  rc.vbvBufferKbit = vbv > cap ? cap
                               : std::max<std::int32_t>(static_cast<std::int32_t>(vbv), perPicture);
  if (settings.rateFactor > 0) {
    rc.rateFactor = settings.rateFactor;
  } else {
    const double bpp = static_cast<double>(bitrate) /
                       (static_cast<double>(width) * static_cast<double>(height) *
                        static_cast<double>(std::max<std::uint32_t>(1, fps)));
    const double x = std::max(0.000001, bpp) / 0.16;
    rc.rateFactor = std::clamp(12.0 - 2.0 * std::log2(x), 10.0, 12.0);
  }
  return rc;
}

std::uint32_t x264AutomaticThreads(std::uint32_t affinityProcessors) {
  return std::clamp<std::uint32_t>(affinityProcessors, 1, 8);
}

std::uint32_t x264ThreadCount(const X264Settings& settings) {
  return settings.threads != 0 ? settings.threads : x264AutomaticThreads(processAffinityProcessorCount());
}

namespace {

// One row of one plane over the 16-byte chunks [x0, x1) (x0 a multiple of 16, x1 a multiple of
// 16 or the row's end): a differing chunk marks its macroblock changed. A chunk of a macroblock
// already marked changed is not even compared: its mark cannot change.
void scanRow(const std::uint8_t* p, const std::uint8_t* q, std::uint8_t* marks, std::size_t x0,
             std::size_t x1) {
  for (std::size_t x = x0; x < x1;) {
    const std::size_t chunk = x / 16;
    const std::size_t n = std::min<std::size_t>(16, x1 - x);
    if (marks[chunk] == 0) {
      x += n;
      continue;
    }
#ifdef ZORVANE_X264_MARK_SSE2
    if (n == 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + x));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)) != 0xFFFF) marks[chunk] = 0;
      x += 16;
      continue;
    }
#endif
    if (std::memcmp(p + x, q + x, n) != 0) marks[chunk] = 0;
    x += n;
  }
}

// The macroblocks [column0, column1) x [row0, row1), a macroblock row at a time: its luma rows,
// then its chroma rows. A macroblock row ends as soon as all its macroblocks are marked changed,
// so a picture where everything moves costs about one pixel row in sixteen.
void scanMacroblocks(const std::uint8_t* picture, const std::uint8_t* previous,
                     std::uint8_t* macroblockInfo, std::size_t w, std::size_t h,
                     std::size_t column0, std::size_t column1, std::size_t row0,
                     std::size_t row1) {
  const std::size_t mbw = (w + 15) / 16;
  const std::size_t x0 = column0 * 16;
  const std::size_t x1 = std::min(column1 * 16, w);
  const std::uint8_t* chromaP = picture + w * h;
  const std::uint8_t* chromaQ = previous + w * h;
  for (std::size_t row = row0; row < row1; ++row) {
    std::uint8_t* marks = macroblockInfo + row * mbw;
    const auto scanPlaneRows = [&](const std::uint8_t* p, const std::uint8_t* q, std::size_t first,
                                   std::size_t end) {
      for (std::size_t y = first; y < end; ++y) {
        scanRow(p + y * w, q + y * w, marks, x0, x1);
        if (std::memchr(marks + column0, 1, column1 - column0) == nullptr) return true;
      }
      return false;
    };
    if (scanPlaneRows(picture, previous, row * 16, std::min(row * 16 + 16, h))) continue;
    scanPlaneRows(chromaP, chromaQ, row * 8, std::min(row * 8 + 8, h / 2));
  }
}

// Fills macroblockInfo with 1 and scans the whole picture, or with areas only the macroblocks
// they touch (clipped to the picture).
void findMacroblocks(const std::uint8_t* picture, const std::uint8_t* previous,
                     std::uint8_t* macroblockInfo, std::int32_t width, std::int32_t height,
                     const std::vector<capture::PixelRect>* areas) {
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(height);
  const std::size_t mbw = (w + 15) / 16;
  const std::size_t mbh = (h + 15) / 16;
  std::memset(macroblockInfo, 1, mbw * mbh);
  if (areas == nullptr) {
    scanMacroblocks(picture, previous, macroblockInfo, w, h, 0, mbw, 0, mbh);
    return;
  }
  for (const capture::PixelRect& area : *areas) {
    const capture::PixelRect r = capture::intersect(area, {0, 0, width, height});
    if (r.empty()) continue;
    scanMacroblocks(picture, previous, macroblockInfo, w, h,
                    static_cast<std::size_t>(r.left) / 16,
                    (static_cast<std::size_t>(r.right) + 15) / 16,
                    static_cast<std::size_t>(r.top) / 16,
                    (static_cast<std::size_t>(r.bottom) + 15) / 16);
  }
}

// Copies every macroblock marked changed from picture into previous; the unchanged ones are
// equal already. Comparing first and copying afterwards costs a plain copy of what changed
// where copying while comparing read and compared every byte of it: runs of wholly changed
// macroblock rows are single copies of their plane bytes, partly changed rows are copied by runs
// of changed macroblocks.
void copyChangedMacroblocks(const std::uint8_t* picture, std::uint8_t* previous,
                            const std::uint8_t* macroblockInfo, std::size_t w, std::size_t h) {
  const std::size_t mbw = (w + 15) / 16;
  const std::size_t mbh = (h + 15) / 16;
  const std::uint8_t* chromaP = picture + w * h;
  std::uint8_t* chromaQ = previous + w * h;
  // Plane rows [first, end) of both planes' macroblock rows [row0, row1), whole.
  const auto copyRows = [&](std::size_t row0, std::size_t row1) {
    const std::size_t y0 = row0 * 16, y1 = std::min(row1 * 16, h);
    std::memcpy(previous + y0 * w, picture + y0 * w, (y1 - y0) * w);
    const std::size_t c0 = row0 * 8, c1 = std::min(row1 * 8, h / 2);
    if (c1 > c0) std::memcpy(chromaQ + c0 * w, chromaP + c0 * w, (c1 - c0) * w);
  };
  std::size_t wholeFrom = mbh;  // the first of a run of wholly changed rows, mbh when none
  for (std::size_t row = 0; row < mbh; ++row) {
    const std::uint8_t* marks = macroblockInfo + row * mbw;
    if (std::memchr(marks, 1, mbw) == nullptr) {
      if (wholeFrom == mbh) wholeFrom = row;
      continue;
    }
    if (wholeFrom != mbh) {
      copyRows(wholeFrom, row);
      wholeFrom = mbh;
    }
    for (std::size_t column = 0; column < mbw;) {
      if (marks[column] != 0) {
        ++column;
        continue;
      }
      std::size_t end = column + 1;
      while (end < mbw && marks[end] == 0) ++end;
      const std::size_t x0 = column * 16, bytes = std::min(end * 16, w) - x0;
      for (std::size_t y = row * 16; y < std::min(row * 16 + 16, h); ++y) {
        std::memcpy(previous + y * w + x0, picture + y * w + x0, bytes);
      }
      for (std::size_t y = row * 8; y < std::min(row * 8 + 8, h / 2); ++y) {
        std::memcpy(chromaQ + y * w + x0, chromaP + y * w + x0, bytes);
      }
      column = end;
    }
  }
  if (wholeFrom != mbh) copyRows(wholeFrom, mbh);
}

}  // namespace

void markUnchangedMacroblocks(const std::uint8_t* picture, std::uint8_t* previous,
                              std::uint8_t* macroblockInfo, std::int32_t width,
                              std::int32_t height) {
  findMacroblocks(picture, previous, macroblockInfo, width, height, nullptr);
  copyChangedMacroblocks(picture, previous, macroblockInfo, static_cast<std::size_t>(width),
                         static_cast<std::size_t>(height));
}

void markUnchangedMacroblocksIn(const std::uint8_t* picture, std::uint8_t* previous,
                                std::uint8_t* macroblockInfo, std::int32_t width,
                                std::int32_t height,
                                const std::vector<capture::PixelRect>& changedAreas) {
  findMacroblocks(picture, previous, macroblockInfo, width, height, &changedAreas);
  copyChangedMacroblocks(picture, previous, macroblockInfo, static_cast<std::size_t>(width),
                         static_cast<std::size_t>(height));
}

void findUnchangedMacroblocks(const std::uint8_t* picture, const std::uint8_t* previous,
                              std::uint8_t* macroblockInfo, std::int32_t width,
                              std::int32_t height,
                              const std::vector<capture::PixelRect>* changedAreas) {
  findMacroblocks(picture, previous, macroblockInfo, width, height, changedAreas);
}

#ifdef ZORVANE_HAVE_X264

bool x264Available() { return true; }

namespace {

constexpr std::uint64_t kMaxTimestamp = 0x7FFFFFFFFFFFFFFFull;
constexpr unsigned kX8664V2ClearedFlags = 0x1FE10;

void discardLog(void*, int, const char*, va_list) {}

struct OpenedHandle {
  x264_t* handle = nullptr;
  bool cabac = false;
  std::size_t windowCapacity = 1;
  double initialFill = 0;  // bits
};

}  // namespace

struct X264Encoder::State {
  x264_t* handle = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t fps = 0;
  X264Settings settings;
  X264RateControl rateControl;
  std::vector<std::uint8_t> previousPicture;
  std::vector<std::uint8_t> macroblockInfo;
  std::uint64_t frameCount = 0;
  std::uint32_t spsProfile = 0;
  bool cabac = false;
  bool forceIdr = false;
  std::deque<std::uint64_t> timestampWindow;
  std::size_t windowCapacity = 1;
  bool lastPassedMacroblockInfo = false;
  // The producer's name of the picture previousPicture equals; 0 when unnamed.
  std::uint64_t comparedSequence = 0;
  // macroblockInfo holds comparePicture's marks for this picture (its bytes and number).
  bool prepared = false;
  const std::uint8_t* preparedBytes = nullptr;
  std::uint64_t preparedSequence = 0;
  // The VBV in bits after the last picture: x264's fill as modelled here, and what a channel at
  // the bitrate would hold; channelBefore is the channel's at the picture being encoded.
  double modelFill = 0;
  double channelFill = 0;
  double channelBefore = 0;
  bool timed = false;
  std::uint64_t lastTimestamp = 0;
  // The VBV rate x264 holds now (kbit/s); it sets the refill after the next picture.
  std::int32_t refillKbps = 0;

  ~State() {
    if (handle != nullptr) x264_encoder_close(handle);
  }

  // Opens an x264 encoder with a decoded picture buffer of dpb pictures; throws X264Failure.
  OpenedHandle open(int dpb) {
    x264_param_t param;
    if (x264_param_default_preset(&param, settings.preset.c_str(), "zerolatency") < 0) {
      throw X264Failure(1, "x264 preset");
    }
    param.pf_log = &discardLog;
    param.i_log_level = X264_LOG_NONE;
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_NV12;
    param.i_fps_num = fps;
    param.i_fps_den = 1;
    param.i_timebase_num = 1;
    param.i_timebase_den = 1000000;
    param.b_vfr_input = 0;
    param.i_threads = static_cast<int>(x264ThreadCount(settings));
    param.b_sliced_threads = 1;
    param.i_sync_lookahead = 0;
    param.rc.i_lookahead = 0;
    param.b_intra_refresh = 0;
    param.i_bframe = 0;
    param.rc.b_mb_tree = 0;
    param.i_keyint_max = static_cast<int>(fps * 60);
    param.i_scenecut_threshold = 0;
    param.b_open_gop = 0;
    param.i_dpb_size = dpb;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.b_aud = 0;
    param.vui.i_sar_width = 1;
    param.vui.i_sar_height = 1;
    param.vui.i_colmatrix = 6;
    param.vui.b_fullrange = 0;
    if (settings.skipUnchanged) {
      param.analyse.b_mb_info = 1;
      param.analyse.b_mb_info_update = 0;
    }
    param.rc.i_rc_method = X264_RC_CRF;
    param.rc.f_rf_constant = static_cast<float>(rateControl.rateFactor);
    param.rc.i_vbv_max_bitrate = rateControl.bitrateKbps;
    param.rc.i_vbv_buffer_size = rateControl.vbvBufferKbit;

    if (settings.cpuLimit == "x86-64-v2") {
      param.cpu &= ~kX8664V2ClearedFlags;
    } else if (!settings.cpuLimit.empty()) {
      throw X264Failure(1, "Unknown x264 CPU limit");
    }
    for (const auto& [name, value] : settings.extraParameters) {
      if (x264_param_parse(&param, name.c_str(), value.c_str()) != 0) {
        throw X264Failure(1, "x264 parameter");
      }
    }
    if (x264_param_apply_profile(&param, settings.profile.c_str()) < 0) {
      throw X264Failure(1, "x264 profile");
    }
    x264_t* handle = x264_encoder_open(&param);
    if (handle == nullptr) throw X264Failure(2, "x264_encoder_open failed");
    x264_param_t opened;
    x264_encoder_parameters(handle, &opened);
    if (x264_encoder_maximum_delayed_frames(handle) != 0 || opened.i_bframe != 0) {
      x264_encoder_close(handle);
      throw X264Failure(4, "x264 would delay frames");
    }
    OpenedHandle result;
    result.handle = handle;
    result.cabac = opened.b_cabac != 0;
    result.windowCapacity = static_cast<std::size_t>(
        std::max(1, std::max(opened.i_frame_reference, opened.i_dpb_size)));
    const double size = opened.rc.i_vbv_buffer_size * 1000.0;
    const double init = opened.rc.f_vbv_buffer_init;
    result.initialFill = init <= 1 ? init * size : std::min(init * 1000.0, size);
    return result;
  }

  void adopt(const OpenedHandle& opened) {
    handle = opened.handle;
    cabac = opened.cabac;
    windowCapacity = opened.windowCapacity;
    timestampWindow.clear();
    refillKbps = rateControl.bitrateKbps;
    modelFill = opened.initialFill;
  }

  // x264 refills its buffer by the VBV rate over the nominal frame rate after each picture,
  // however far apart the pictures are, so a still screen encoded once a second starves each key
  // frame more than the last. The rate is set before each picture so that the refill after it
  // brings x264's fill to the channel's at this picture, less the picture, plus the time until
  // the next one: after an unchanged picture the still screen's spacing, else the frame
  // interval. A change sooner than that is paid back from the refills after it. x264's variable
  // frame rate input would instead hold back a picture to learn its duration.
  void refillByTime(std::uint64_t timestamp, bool unchanged) {
    const double perSecond = pictureRate();
    const double rate = rateControl.bitrateKbps * 1000.0;
    const double size = rateControl.vbvBufferKbit * 1000.0;
    const double gap = timed && timestamp > lastTimestamp
                           ? static_cast<double>(timestamp - lastTimestamp) / 1000000.0
                           : 0;
    const double next = unchanged ? std::max(gap, 1.0 / perSecond) : 1.0 / perSecond;
    timed = true;
    lastTimestamp = timestamp;
    channelBefore = std::min(size, channelFill + rate * gap);
    const double refill = std::min(channelBefore + rate * next - modelFill, size);
    const double most = std::max<double>(rateControl.bitrateKbps, size * perSecond / 1000.0);
    const auto kbps = static_cast<std::int32_t>(
        std::clamp(std::round(refill * perSecond / 1000.0), 1.0, std::min(most, 1e9)));
    if (kbps == refillKbps) return;
    // x264_encoder_parameters does not show a change still waiting for the next picture (a new
    // bitrate), so the whole rate control is set again.
    x264_param_t param;
    x264_encoder_parameters(handle, &param);
    param.rc.i_vbv_max_bitrate = kbps;
    param.rc.i_vbv_buffer_size = rateControl.vbvBufferKbit;
    param.rc.f_rf_constant = static_cast<float>(rateControl.rateFactor);
    if (x264_encoder_reconfig(handle, &param) == 0) refillKbps = kbps;
  }

  void spent(std::size_t bytes) {
    const double bits = static_cast<double>(bytes) * 8;
    channelFill = channelBefore - bits;
    modelFill = std::min(rateControl.vbvBufferKbit * 1000.0,
                         modelFill - bits + refillKbps * 1000.0 / pictureRate());
  }

  double pictureRate() const { return std::max<std::uint32_t>(1, fps); }
};

X264Encoder::X264Encoder(std::int32_t width, std::int32_t height, std::uint32_t fps,
                         std::uint32_t bitrate, const X264Settings& settings)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.width = width;
  s.height = height;
  s.fps = fps;
  s.settings = settings;
  requireFrameMemory(width, height, 0, settings.skipUnchanged ? 13 : 12, true);
  if (settings.preset.empty() || settings.profile.empty() || settings.threads > 16 ||
      settings.vbvBufferMs <= 0 || settings.vbvMaxKbit <= 0) {
    throw X264Failure(1, "Invalid x264 settings");
  }
  s.rateControl = x264RateControl(width, height, fps, bitrate, settings);
  if (settings.skipUnchanged) {
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    s.previousPicture.assign(pixels * 3 / 2, 0);
    s.macroblockInfo.assign(((static_cast<std::size_t>(width) + 15) / 16) *
                                ((static_cast<std::size_t>(height) + 15) / 16),
                            1);
  }
  s.adopt(s.open(std::clamp(settings.referenceFrames, 1, 16)));
  s.channelFill = s.modelFill;
}

X264Encoder::~X264Encoder() = default;

void X264Encoder::encode(const std::uint8_t* nv12, std::uint64_t timestamp,
                         std::vector<Frame>& out) {
  encodeBytes(nv12, timestamp, out, nullptr);
}

std::optional<bool> X264Encoder::comparePicture(const EncoderPicture& picture) {
  State& s = *state_;
  s.prepared = false;
  if (!s.settings.skipUnchanged || s.frameCount == 0 || picture.bytes == nullptr || s.previousPicture.empty()) {
    return std::nullopt;
  }
  const std::vector<capture::PixelRect>* areas =
      picture.changedSince != 0 && picture.changedSince == s.comparedSequence ? &picture.changedAreas : nullptr;
  findUnchangedMacroblocks(picture.bytes, s.previousPicture.data(), s.macroblockInfo.data(), s.width, s.height,
                           areas);
  s.prepared = true;
  s.preparedBytes = picture.bytes;
  s.preparedSequence = picture.sequence;
  return std::memchr(s.macroblockInfo.data(), 0, s.macroblockInfo.size()) != nullptr;
}

void X264Encoder::encodePicture(const EncoderPicture& picture, std::uint64_t timestamp,
                                std::vector<Frame>& out) {
  encodeBytes(encoderPictureBytes(picture), timestamp, out, &picture);
}

void X264Encoder::encodeBytes(const std::uint8_t* nv12, std::uint64_t timestamp,
                              std::vector<Frame>& out, const EncoderPicture* known) {
  State& s = *state_;
  if (nv12 == nullptr || timestamp > kMaxTimestamp) throw X264Failure(4, "Invalid x264 input");
  const bool forced = s.frameCount == 0 || s.forceIdr;
  const std::size_t lumaBytes =
      static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height);

  x264_picture_t picture;
  x264_picture_init(&picture);
  picture.img.i_csp = X264_CSP_NV12;
  picture.img.i_plane = 2;
  picture.img.plane[0] = const_cast<std::uint8_t*>(nv12);
  picture.img.i_stride[0] = s.width;
  picture.img.plane[1] = const_cast<std::uint8_t*>(nv12 + lumaBytes);
  picture.img.i_stride[1] = s.width;
  picture.i_pts = static_cast<std::int64_t>(timestamp);
  picture.i_type = forced ? X264_TYPE_IDR : X264_TYPE_AUTO;
  s.lastPassedMacroblockInfo = false;
  const bool prepared = s.prepared && known != nullptr && s.preparedBytes == nv12 &&
                        s.preparedSequence == known->sequence;
  s.prepared = false;
  // A lent buffer holding this picture becomes previousPicture by a swap once x264 is done with
  // it and nothing can fail any more; until then previousPicture is only read. Without one the
  // changed macroblocks are copied into it.
  std::vector<std::uint8_t>* lent = nullptr;
  if (s.settings.skipUnchanged) {
    if (known != nullptr && known->lend != nullptr && known->lend->data() == nv12 &&
        known->lend->size() == s.previousPicture.size()) {
      lent = known->lend;
    }
    // The producer's change areas are relative to one picture; they hold only when that is the
    // picture previousPicture equals.
    const std::vector<capture::PixelRect>* areas =
        known != nullptr && known->changedSince != 0 && known->changedSince == s.comparedSequence
            ? &known->changedAreas
            : nullptr;
    if (lent != nullptr) {
      // Marks from comparePicture are those same marks: the picture is not compared twice.
      if (!prepared) {
        findUnchangedMacroblocks(nv12, s.previousPicture.data(), s.macroblockInfo.data(), s.width,
                                 s.height, areas);
      }
    } else if (prepared) {
      // comparePicture's marks say what changed: only the copy is left.
      copyChangedMacroblocks(nv12, s.previousPicture.data(), s.macroblockInfo.data(),
                             static_cast<std::size_t>(s.width), static_cast<std::size_t>(s.height));
    } else if (areas != nullptr) {
      markUnchangedMacroblocksIn(nv12, s.previousPicture.data(), s.macroblockInfo.data(), s.width,
                                 s.height, *areas);
    } else {
      markUnchangedMacroblocks(nv12, s.previousPicture.data(), s.macroblockInfo.data(), s.width,
                               s.height);
    }
    s.comparedSequence = known != nullptr ? known->sequence : 0;
    if (s.frameCount > 0 && !forced) {
      picture.prop.mb_info = s.macroblockInfo.data();
      picture.prop.mb_info_free = nullptr;
      s.lastPassedMacroblockInfo = true;
    }
  }

  s.refillByTime(timestamp, !forced && s.settings.skipUnchanged &&
                               std::memchr(s.macroblockInfo.data(), 0, s.macroblockInfo.size()) ==
                                   nullptr);
  try {
    encodeMarked(picture, timestamp, forced, out);
  } catch (...) {
    // previousPicture must still end equal to this picture.
    if (lent != nullptr) std::memcpy(s.previousPicture.data(), nv12, s.previousPicture.size());
    throw;
  }
  // x264 copied the picture into its own frame within the call (the encoder was opened without
  // delayed frames), so the lent buffer is free to become the one compared against next time.
  if (lent != nullptr) lent->swap(s.previousPicture);
}

void X264Encoder::encodeMarked(x264_picture_t& picture, std::uint64_t timestamp, bool forced,
                               std::vector<Frame>& out) {
  State& s = *state_;
  x264_nal_t* nals = nullptr;
  int nalCount = 0;
  x264_picture_t output;
  x264_picture_init(&output);
  const int size = x264_encoder_encode(s.handle, &nals, &nalCount, &picture, &output);
  if (size < 0) throw X264Failure(3, "x264_encoder_encode failed");
  if (size == 0 || nalCount <= 0 || nals == nullptr ||
      output.i_pts != static_cast<std::int64_t>(timestamp)) {
    throw X264Failure(4, "x264 output does not match its input");
  }
  const std::size_t total = static_cast<std::size_t>(size);
  if (total > kMaxEncodedFrameBytes) {
    throw X264Failure(5, "x264 frame exceeds the media packet bound");
  }
  const x264_nal_t& last = nals[nalCount - 1];
  if (nals[0].p_payload + total != last.p_payload + last.i_payload) {
    throw X264Failure(4, "x264 NAL payloads are not contiguous");
  }

  bool hasIdr = false, hasSps = false, hasPps = false;
  for (int i = 0; i < nalCount; ++i) {
    const x264_nal_t& nal = nals[i];
    if (nal.i_type == 5) hasIdr = true;
    if (nal.i_type == 8) hasPps = true;
    if (nal.i_type == 7) {
      hasSps = true;
      if (s.spsProfile == 0 && nal.i_payload > 5) {
        const std::uint8_t* p = nal.p_payload;
        const bool longStart = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
        s.spsProfile = p[longStart ? 5 : 4];
      }
    }
  }
  if ((forced && !(hasIdr && hasSps && hasPps)) || (hasIdr && !(hasSps && hasPps))) {
    throw X264Failure(4, "x264 IDR without SPS/PPS");
  }

  Frame frame;
  frame.bytes.assign(nals[0].p_payload, nals[0].p_payload + total);
  frame.timestamp = timestamp;
  frame.keyFrame = hasIdr;
  s.spent(total);
  s.frameCount += 1;
  s.forceIdr = false;
  if (hasIdr) s.timestampWindow.clear();
  s.timestampWindow.push_back(timestamp);
  while (s.timestampWindow.size() > s.windowCapacity) s.timestampWindow.pop_front();
  out.push_back(std::move(frame));
}

void X264Encoder::drain(std::vector<Frame>& /*out*/) {
  State& s = *state_;
  for (int i = 0; i < 64 && x264_encoder_delayed_frames(s.handle) > 0; ++i) {
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    x264_picture_t output;
    if (x264_encoder_encode(s.handle, &nals, &nalCount, nullptr, &output) < 0) {
      throw X264Failure(3, "x264 flush failed");
    }
  }
}

bool X264Encoder::setBitrate(std::uint32_t bitsPerSecond) {
  State& s = *state_;
  const X264RateControl next = x264RateControl(s.width, s.height, s.fps, bitsPerSecond, s.settings);
  x264_param_t param;
  x264_encoder_parameters(s.handle, &param);
  param.rc.i_vbv_max_bitrate = next.bitrateKbps;
  param.rc.i_vbv_buffer_size = next.vbvBufferKbit;
  param.rc.f_rf_constant = static_cast<float>(next.rateFactor);
  if (x264_encoder_reconfig(s.handle, &param) < 0) return false;
  s.rateControl = next;
  s.refillKbps = next.bitrateKbps;
  s.modelFill = std::min(s.modelFill, next.vbvBufferKbit * 1000.0);
  s.channelFill = std::min(s.channelFill, next.vbvBufferKbit * 1000.0);
  return true;
}

std::uint32_t X264Encoder::bitrate() {
  return static_cast<std::uint32_t>(state_->rateControl.bitrateKbps) * 1000;
}

EncoderTuning X264Encoder::tuning() {
  EncoderTuning t;
  const std::uint32_t p = state_->spsProfile;
  t.profile = p == 100 ? 100 : (p == 77 ? 77 : 66);
  t.qualityVsSpeed = -1;
  t.cabac = state_->cabac;
  return t;
}

void X264Encoder::requestKeyFrame() { state_->forceIdr = true; }

bool X264Encoder::invalidateReference(std::uint64_t timestamp) {
  State& s = *state_;
  const auto& window = s.timestampWindow;
  for (std::size_t i = window.size(); i-- > 0;) {
    if (window[i] != timestamp) continue;
    if (i + 1 == window.size()) return true;
    return x264_encoder_invalidate_reference(s.handle,
                                             static_cast<std::int64_t>(window[i + 1])) == 0;
  }
  return false;
}

bool X264Encoder::enableReferenceInvalidation() {
  State& s = *state_;
  const std::int64_t mbCount = std::max<std::int64_t>(
      1, ((static_cast<std::int64_t>(s.width) + 15) / 16) *
             ((static_cast<std::int64_t>(s.height) + 15) / 16));
  const int refs = static_cast<int>(std::clamp<std::int64_t>(184320 / mbCount, 1, 16));
  if (s.windowCapacity >= static_cast<std::size_t>(refs)) return false;
  OpenedHandle reopened;
  try {
    reopened = s.open(refs);
  } catch (...) {
    // The running encoder, its window and its entropy mode were never touched.
    return false;
  }
  x264_encoder_close(s.handle);
  s.adopt(reopened);
  s.frameCount = 0;
  return true;
}

X264OpenedParameters X264Encoder::openedParameters() const {
  x264_param_t param;
  x264_encoder_parameters(state_->handle, &param);
  X264OpenedParameters p;
  p.threads = param.i_threads;
  p.slicedThreads = param.b_sliced_threads;
  p.frameReference = param.i_frame_reference;
  p.dpbSize = param.i_dpb_size;
  p.keyintMax = param.i_keyint_max;
  p.bframes = param.i_bframe;
  p.cabac = param.b_cabac;
  p.vbvMaxBitrate = param.rc.i_vbv_max_bitrate;
  p.vbvBufferSize = param.rc.i_vbv_buffer_size;
  p.rateFactor = param.rc.f_rf_constant;
  p.colourMatrix = param.vui.i_colmatrix;
  p.fullRange = param.vui.b_fullrange;
  p.mbInfo = param.analyse.b_mb_info;
  p.cpuFlags = param.cpu;
  return p;
}

void X264Encoder::x264Parameters(x264_param_t& out) const {
  x264_encoder_parameters(state_->handle, &out);
}

#else  // no libx264 in this build

bool x264Available() { return false; }

struct X264Encoder::State {};

X264Encoder::X264Encoder(std::int32_t, std::int32_t, std::uint32_t, std::uint32_t,
                         const X264Settings&) {
  throw X264Failure(2, "x264 is not available in this build");
}
X264Encoder::~X264Encoder() = default;
void X264Encoder::encode(const std::uint8_t*, std::uint64_t, std::vector<Frame>&) {}
void X264Encoder::encodePicture(const EncoderPicture&, std::uint64_t, std::vector<Frame>&) {}
std::optional<bool> X264Encoder::comparePicture(const EncoderPicture&) { return std::nullopt; }
void X264Encoder::encodeBytes(const std::uint8_t*, std::uint64_t, std::vector<Frame>&,
                              const EncoderPicture*) {}
void X264Encoder::encodeMarked(x264_picture_t&, std::uint64_t, bool, std::vector<Frame>&) {}
void X264Encoder::drain(std::vector<Frame>&) {}
bool X264Encoder::setBitrate(std::uint32_t) { return false; }
std::uint32_t X264Encoder::bitrate() { return 0; }
EncoderTuning X264Encoder::tuning() { return {}; }
void X264Encoder::requestKeyFrame() {}
bool X264Encoder::invalidateReference(std::uint64_t) { return false; }
bool X264Encoder::enableReferenceInvalidation() { return false; }
X264OpenedParameters X264Encoder::openedParameters() const { return {}; }
void X264Encoder::x264Parameters(x264_param_t&) const {}

#endif

std::size_t X264Encoder::referenceWindowCapacity() const {
#ifdef ZORVANE_HAVE_X264
  return state_->windowCapacity;
#else
  return 0;
#endif
}

bool X264Encoder::lastPassedMacroblockInfo() const {
#ifdef ZORVANE_HAVE_X264
  return state_->lastPassedMacroblockInfo;
#else
  return false;
#endif
}

const std::vector<std::uint8_t>& X264Encoder::macroblockInfo() const {
#ifdef ZORVANE_HAVE_X264
  return state_->macroblockInfo;
#else
  static const std::vector<std::uint8_t> none;
  return none;
#endif
}

std::unique_ptr<EncoderImplementation> makeX264Encoder(std::int32_t width, std::int32_t height,
                                                       std::uint32_t fps, std::uint32_t bitrate,
                                                       const X264Settings& settings) {
  return std::make_unique<X264Encoder>(width, height, fps, bitrate, settings);
}

}  // namespace host
