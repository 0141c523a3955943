#include "stream/rate/encode_scale.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "stream/rate/stream_pacing.h"

namespace host {

namespace {

constexpr double kEpsilon = 1e-9;
constexpr std::uint64_t kPixelCap = 2863311530ULL;
constexpr double kSideCap = 536870911.0;
constexpr std::int64_t kSecondNs = 1000000000;
constexpr std::int32_t kFpsSteps[2] = {45, 30};

std::int32_t clampFps(std::int32_t fps) { return std::clamp(fps, 1, 60); }

std::int64_t ceil16(std::int32_t v) { return (static_cast<std::int64_t>(v) + 15) / 16; }

bool elapsed(std::int64_t now, std::int64_t since, std::int64_t spanNs) { return now - since >= spanNs; }

}  // namespace

DecoderLoad decoderLoadOf(std::uint64_t packed) {
    DecoderLoad load;
    if (packed == 0) return load;
    const auto low = static_cast<std::uint32_t>(packed);
    load.busy = static_cast<std::int32_t>((low >> 16) & 0x7FF) - 1;
    load.backlogMs = static_cast<std::int32_t>(low & 0xFFFF);
    load.present = true;
    return load;
}

EncodeScaleController::EncodeScaleController(const EncodeScaleInputs& inputs, const EncodeScaleMemory& remembered,
                                             std::int64_t nowNs)
    : in_(inputs) {
    const double W = std::max(in_.captureWidth, 1);
    const double H = std::max(in_.captureHeight, 1);
    const double fps = clampFps(in_.fps);
    auto candidate = [&](double value, EncodeLimit reason) {
        if (value < decoderScale_ - kEpsilon) {
            decoderScale_ = value;
            decoderReason_ = reason;
        }
    };
    candidate(std::min(std::min({static_cast<double>(in_.width), static_cast<double>(in_.maxWidth), kSideCap}) / W,
                       std::min({static_cast<double>(in_.height), static_cast<double>(in_.maxHeight), kSideCap}) / H),
              EncodeLimit::decoderSize);
    candidate(std::sqrt(static_cast<double>(std::min(in_.maxPixels, kPixelCap)) / (W * H)), EncodeLimit::decoderSize);
    if (in_.maxPixelRate != 0)
        candidate(std::sqrt(static_cast<double>(in_.maxPixelRate) / fps / (W * H)), EncodeLimit::decoderRate);
    if (in_.adminPixelBudget) {
        const std::uint64_t rate = std::min(*in_.adminPixelBudget * 60 / static_cast<std::uint64_t>(fps), kPixelCap);
        candidate(std::sqrt(static_cast<double>(rate) / (W * H)), EncodeLimit::adminCap);
    }
    decoderScale_ = std::clamp(decoderScale_, 0.0, 1.0);

    rateScale_ = in_.maxPixelRate == 0
                     ? std::min(1.0, std::sqrt(std::min(251658240.0 / fps, static_cast<double>(kPixelCap)) / (W * H)))
                     : 1.0;
    fpsTarget_ = clampFps(in_.fps);
    lastChange_ = nowNs;
    scale_ = std::min(decoderScale_, rateScale_);
    limitReason_ = rateScale_ < decoderScale_ ? EncodeLimit::decoderRate : decoderReason_;

    if (remembered.pixels != 0) {
        const double r = std::min(std::max(std::sqrt(static_cast<double>(remembered.pixels) / (W * H)), 0.25), 1.0);
        if (scale_ > r) {
            scale_ = r;
            limitReason_ = adaptiveReason_ = remembered.reason;
            memory_ = remembered;
            lastAdaptive_ = nowNs;
            adapted_ = true;
        }
    }
    if (remembered.fpsTarget > 0 && remembered.fpsTarget < fpsTarget_) {
        adaptiveReason_ = EncodeLimit::hostCpu;
        memory_ = remembered;
        fpsTarget_ = std::max(remembered.fpsTarget, std::min(clampFps(in_.fps), 30));
        lastAdaptive_ = nowNs;
        adapted_ = true;
    }
    std::tie(encodeWidth_, encodeHeight_) = sizeForScale(scale_);
    limitReasonForSize();
}

std::uint64_t EncodeScaleController::macroblockBudget() const {
    const auto fps = static_cast<std::uint64_t>(clampFps(in_.fps));
    std::uint64_t mb = std::min(in_.maxPixels, kPixelCap) / 256;
    if (in_.maxPixelRate != 0) mb = std::min(mb, (in_.maxPixelRate / 256) / fps);
    if (in_.adminPixelBudget) mb = std::min(mb, std::min(*in_.adminPixelBudget * 60 / fps, kPixelCap) / 256);
    return std::max<std::uint64_t>(mb, 1);
}

std::pair<std::int32_t, std::int32_t> EncodeScaleController::sizeForScale(double x) const {
    const std::int32_t cw = in_.captureWidth;
    const std::int32_t ch = in_.captureHeight;
    if (cw < 16 || ch < 16) return {evenAtLeast16(cw), evenAtLeast16(ch)};
    const std::uint64_t mb = macroblockBudget();
    const double maxW = std::min({static_cast<double>(in_.width), static_cast<double>(in_.maxWidth), kSideCap});
    const double maxH = std::min({static_cast<double>(in_.height), static_cast<double>(in_.maxHeight), kSideCap});
    double s = std::max(0.0, std::min({x, 1.0, maxW / cw, maxH / ch,
                                       std::sqrt(static_cast<double>(mb) * 256.0 / (static_cast<double>(cw) * ch))}));
    std::int32_t w = evenAtLeast16(cw * s);
    std::int32_t h = evenAtLeast16(ch * s);
    for (int i = 0; i < 400; ++i) {
        const bool fits = w <= 0 || h <= 0 || static_cast<std::int64_t>(mb) >= ceil16(w) * ceil16(h);
        if (fits && w <= maxW && h <= maxH) break;
        s *= 0.995;
        w = evenAtLeast16(cw * s);
        h = evenAtLeast16(ch * s);
    }
    return {w, h};
}

bool EncodeScaleController::applyScale(double x, std::int64_t nowNs) {
    const auto [w, h] = sizeForScale(x);
    scale_ = x;
    if (w == encodeWidth_ && h == encodeHeight_) return false;
    encodeWidth_ = w;
    encodeHeight_ = h;
    lastChange_ = nowNs;
    return true;
}

void EncodeScaleController::limitReasonForSize() {
    const bool below = encodeWidth_ < (in_.captureWidth & ~1) || encodeHeight_ < (in_.captureHeight & ~1);
    if (!below) {
        limitReason_ = fpsTarget_ < in_.fps ? EncodeLimit::hostCpu : EncodeLimit::none;
        return;
    }
    if (scale_ >= decoderScale_ - kEpsilon) {
        limitReason_ = decoderReason_ == EncodeLimit::none ? EncodeLimit::decoderSize : decoderReason_;
    } else if (scale_ >= rateScale_ - kEpsilon && decoderScale_ > rateScale_) {
        limitReason_ = EncodeLimit::decoderRate;
    } else if (adaptiveReason_ != EncodeLimit::none) {
        limitReason_ = adaptiveReason_;
    }
}

void EncodeScaleController::updateLimitReason() { limitReasonForSize(); }

std::uint32_t EncodeScaleController::encodeScalePermille() const {
    if (in_.captureWidth <= 0) return 1000;
    return static_cast<std::uint32_t>(std::lround(1000.0 * encodeWidth_ / in_.captureWidth));
}

bool EncodeScaleController::evaluate(const ScaleWindow& window, const DecoderLoad& load, std::int64_t t,
                                     bool cpuEncoder) {
    const std::uint32_t n = window.encodedIterations;
    const bool measured = n > 4 && window.seconds > 0;
    const double encodePerFrame = measured ? window.encodeMs / n : 0;
    const double capturePerFrame = measured ? window.captureMs / n : 0;
    const double busyRatio = window.seconds > 0 ? window.workMs / (window.seconds * 1000) : 0;
    const double interval = 1000.0 / fpsTarget_;
    const bool hostOverloaded = measured && busyRatio >= 0.9 && n / window.seconds < 0.92 * fpsTarget_ &&
                                encodePerFrame + capturePerFrame >= 0.9 * interval;
    const bool decoderOverloaded =
        load.present && (load.busy >= 900 || load.backlogMs >= std::max(4 * interval, 100.0));
    const bool busyKnown = load.present && load.busy >= 0;
    if (hostOverloaded || decoderOverloaded) {
        ++overloadWindows_;
        calmWindows_ = 0;
    } else {
        ++calmWindows_;
        overloadWindows_ = 0;
    }
    double m = 0.25;
    if (cpuEncoder && hostOverloaded && !decoderOverloaded) m = scale_ > 0.750000001 ? 0.75 : 0.5;
    const std::int32_t fps = clampFps(in_.fps);
    const std::int32_t floorFps = std::min(fps, 30);

    // Frame rate down first: a CPU encoder that cannot keep the rate gains more from fewer frames.
    if ((hostOverloaded || decoderOverloaded) && overloadWindows_ >= 2 && elapsed(t, lastChange_, 3 * kSecondNs) &&
        cpuEncoder && hostOverloaded && floorFps < fpsTarget_) {
        std::int32_t next = floorFps;
        for (const std::int32_t step : kFpsSteps) {
            if (step < fpsTarget_ && step >= floorFps && encodePerFrame + capturePerFrame <= 750.0 / step) {
                next = step;
                break;
            }
        }
        fpsTarget_ = next;
        lastChange_ = lastAdaptive_ = t;
        adapted_ = true;
        limitReason_ = adaptiveReason_ = EncodeLimit::hostCpu;
        overloadWindows_ = 0;
        memory_.fpsTarget = next;
        memory_.reason = EncodeLimit::hostCpu;
        return false;
    }

    if (overloadWindows_ > 1 && elapsed(t, lastChange_, 3 * kSecondNs) && scale_ > m + kEpsilon) {
        double f = 1;
        EncodeLimit reason = EncodeLimit::none;
        if (hostOverloaded) {
            const double budget = 0.75 * interval - capturePerFrame;
            if (budget > 0 && encodePerFrame > 0) {
                f = std::sqrt(budget / encodePerFrame);
                if (f < 1) {
                    reason = EncodeLimit::hostCpu;
                } else {
                    f = 1;
                }
            } else {
                f = 0.5;
                reason = EncodeLimit::hostCpu;
            }
        }
        if (decoderOverloaded) {
            const double d = busyKnown && load.busy > 0 ? std::sqrt(750.0 / load.busy) : 0.8;
            if (f > d) {
                f = d;
                reason = EncodeLimit::decoderLoad;
            }
        }
        const double next = std::max(std::clamp(f, 0.5, 0.9) * scale_, m);
        if (!applyScale(next, t)) return false;
        adapted_ = true;
        lastAdaptive_ = t;
        limitReason_ = adaptiveReason_ = reason;
        memory_ = EncodeScaleMemory{static_cast<std::uint64_t>(encodeWidth_) * static_cast<std::uint64_t>(encodeHeight_),
                                    reason, fpsTarget_ < in_.fps ? fpsTarget_ : 0};
        overloadWindows_ = 0;
        return true;
    }

    if (calmWindows_ <= 1) return false;
    const double c = busyKnown ? decoderScale_ : std::min(decoderScale_, rateScale_);
    const bool quiet = !adapted_ || elapsed(t, lastAdaptive_, 10 * kSecondNs);
    if (scale_ < c - kEpsilon && elapsed(t, lastChange_, 2 * kSecondNs) && quiet) {
        double next = c;
        if (measured && encodePerFrame > 0) {
            const double budget = 0.7 * interval - capturePerFrame;
            next = budget > 0 ? std::min(c, scale_ * std::sqrt(budget / encodePerFrame)) : std::min(c, scale_);
        }
        if (busyKnown && load.busy > 0) next = std::min(next, std::sqrt(700.0 / load.busy) * scale_);
        if (next >= 0.98 * c) next = c;
        if (next > 1.05 * scale_ || (next == c && c > scale_)) {
            if (applyScale(next, t)) {
                if (scale_ >= c - kEpsilon) memory_ = EncodeScaleMemory{0, EncodeLimit::none, fpsTarget_ < in_.fps ? fpsTarget_ : 0};
                updateLimitReason();
                return true;
            }
        }
    }

    if (fpsTarget_ >= in_.fps || scale_ < c - kEpsilon || !elapsed(t, lastChange_, 2 * kSecondNs) || !quiet) return false;
    std::int32_t next = fps;
    for (const std::int32_t step : kFpsSteps) {
        if (fpsTarget_ < step && step < next) next = step;
    }
    if (measured && encodePerFrame + capturePerFrame > 700.0 / next) return false;
    fpsTarget_ = next;
    lastChange_ = t;
    if (next < in_.fps) {
        memory_.fpsTarget = next;
    } else if (memory_.pixels == 0) {
        memory_ = EncodeScaleMemory{};
    } else {
        memory_.fpsTarget = 0;
    }
    updateLimitReason();
    return false;
}

}  // namespace host
