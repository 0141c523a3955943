#include "stream/rate/stream_pacing.h"

#include <algorithm>
#include <cmath>

namespace host {
std::int32_t evenAtLeast16(double x) {
    std::int64_t v = static_cast<std::int64_t>(x);
    v &= ~std::int64_t{1};
    return static_cast<std::int32_t>(std::max<std::int64_t>(v, 16));
}

std::int32_t maxBitrateForFrame(std::int32_t width, std::int32_t height, std::int32_t fps) {
    if (width <= 0 || height <= 0 || fps <= 0) return 2000000;
    const double value = static_cast<double>(width) * 0.04 * static_cast<double>(height) * static_cast<double>(fps);
    return static_cast<std::int32_t>(std::clamp(value, 2000000.0, 20000000.0));
}

EncodeRefinement frameBudgetForBitrate(std::int32_t bitrate, std::int32_t fps) {
    EncodeRefinement r;
    if (bitrate <= 0 || fps <= 0) return r;
    r.frameBytes = (static_cast<std::uint64_t>(bitrate) / 8) / static_cast<std::uint64_t>(fps);
    r.halfBytes = r.frameBytes / 2;
    r.quarterBytes = r.frameBytes / 4;
    r.windowFrames = static_cast<std::uint32_t>(fps) * 3 / 2;
    return r;
}

std::pair<std::int32_t, std::int32_t> scaledEncodeSize(std::int32_t cw, std::int32_t ch, std::int32_t w, std::int32_t h) {
    const double scale = std::min({1.0, static_cast<double>(w) / cw, static_cast<double>(h) / ch});
    return {evenAtLeast16(cw * scale), evenAtLeast16(ch * scale)};
}

std::pair<std::int32_t, std::int32_t> encodeSizeForPixelBudget(std::int32_t cw, std::int32_t ch, std::int32_t w,
                                                               std::int32_t h, std::int32_t fps, std::uint64_t budget) {
    if (cw < 16 || ch < 16) {
        auto side = [](std::int32_t s) { return s < 18 ? 16 : (s & ~1); };
        return {side(cw), side(ch)};
    }
    fps = std::clamp(fps, 1, 60);
    budget = std::clamp<std::uint64_t>(budget, 921600, 2863311530ull);
    const std::uint64_t rate = std::min<std::uint64_t>(budget * 60 / static_cast<std::uint64_t>(fps), 2863311530ull);
    double v = std::min({1.0, static_cast<double>(w) / cw, static_cast<double>(h) / ch,
                         std::sqrt(static_cast<double>(rate) / (static_cast<double>(cw) * ch))});
    std::int32_t ew = evenAtLeast16(cw * v);
    std::int32_t eh = evenAtLeast16(ch * v);
    for (int i = 0; i < 64; ++i) {
        const std::uint64_t blocks = static_cast<std::uint64_t>((ew + 15) / 16) * static_cast<std::uint64_t>((eh + 15) / 16);
        if (!(v < 1 && blocks > rate / 256)) break;
        v *= 0.995;
        ew = evenAtLeast16(cw * v);
        eh = evenAtLeast16(ch * v);
    }
    return {ew, eh};
}

std::int32_t elapsedMs(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(ms, 0, 600000));
}

void StreamPacer::pace(std::int64_t intervalUs, std::int64_t workEndUs, std::int64_t lastActiveUs,
                       const std::vector<void*>& handles) {
    nextDueUs_ += intervalUs;
    if (nextDueUs_ < workEndUs) nextDueUs_ = workEndUs;
    if (handles.empty() || !access_.waitAny) {
        access_.sleepUntil(nextDueUs_);
        return;
    }
    const std::int64_t earliest = lastActiveUs + intervalUs * 9 / 10;
    access_.sleepUntil(std::min(nextDueUs_, earliest));
    if (access_.nowUs() >= nextDueUs_) {
        if (access_.poll(handles)) nextDueUs_ = access_.nowUs();
        return;
    }
    if (access_.waitAny(handles, nextDueUs_)) {
        nextDueUs_ = access_.nowUs();
        return;
    }
    access_.sleepUntil(nextDueUs_);
    if (access_.poll(handles)) nextDueUs_ = access_.nowUs();
}

}  // namespace host
