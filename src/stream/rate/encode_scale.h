// The encode scale controller of a single stream with decoder limits: it encodes at the largest
// size the client's decoder accepts, scales the size and the frame rate down when the host cannot
// keep up or the decoder reports overload, and back up when both are calm. The capture loop owns
// one per stream; times are one monotonic clock in nanoseconds, passed in.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace host {

// Why the encode size or rate is below the request ("encodeLimit" by encodeLimitName).
enum class EncodeLimit : std::uint8_t {
    none = 0,
    decoderSize = 1,
    decoderRate = 2,
    decoderLoad = 3,
    hostCpu = 4,
    adminCap = 5,
};

// What the agent remembers of a session's adapted state, so a restarted stream starts from it.
struct EncodeScaleMemory {
    std::uint64_t pixels = 0;  // encode width x height of the adapted size, 0: none
    EncodeLimit reason = EncodeLimit::none;
    std::int32_t fpsTarget = 0;  // 0: none
    friend bool operator==(const EncodeScaleMemory&, const EncodeScaleMemory&) = default;
};

struct EncodeScaleInputs {
    std::int32_t captureWidth = 0;
    std::int32_t captureHeight = 0;
    std::int32_t fps = 60;
    std::int32_t width = 0;  // requested size
    std::int32_t height = 0;
    std::uint32_t maxWidth = 0;  // decoder limits
    std::uint32_t maxHeight = 0;
    std::uint64_t maxPixels = 0;
    std::uint64_t maxPixelRate = 0;  // 0: unlimited
    std::optional<std::uint64_t> adminPixelBudget;
};

// One statistics window of the loop.
struct ScaleWindow {
    double seconds = 0;    // window length
    double workMs = 0;     // capture, convert and encode ms over all iterations
    double captureMs = 0;  // over encoding iterations
    double encodeMs = 0;   // convert and encode ms over encoding iterations
    std::uint32_t encodedIterations = 0;
};

// The client decoder's latest report (present only while at most 3000 ms old).
struct DecoderLoad {
    std::int32_t busy = -1;  // -1: unknown
    std::int32_t backlogMs = 0;
    bool present = false;
};
// The load of a packed decoder report (0: none).
DecoderLoad decoderLoadOf(std::uint64_t packedReport);

class EncodeScaleController {
public:
    EncodeScaleController(const EncodeScaleInputs& inputs, const EncodeScaleMemory& remembered, std::int64_t nowNs);

    std::pair<std::int32_t, std::int32_t> sizeForScale(double scale) const;
    // True when the encode size changed.
    bool applyScale(double scale, std::int64_t nowNs);
    // True when the loop must apply a new encode size.
    bool evaluate(const ScaleWindow& window, const DecoderLoad& load, std::int64_t nowNs, bool cpuEncoder);
    void updateLimitReason();

    std::int32_t encodeWidth() const { return encodeWidth_; }
    std::int32_t encodeHeight() const { return encodeHeight_; }
    std::int32_t fpsTarget() const { return fpsTarget_; }
    double scale() const { return scale_; }
    double decoderScale() const { return decoderScale_; }
    double rateScale() const { return rateScale_; }
    EncodeLimit limitReason() const { return limitReason_; }
    const EncodeScaleMemory& memory() const { return memory_; }
    // 1000 x encode width / capture width, rounded ("encodeScale").
    std::uint32_t encodeScalePermille() const;

private:
    void limitReasonForSize();
    std::uint64_t macroblockBudget() const;

    EncodeScaleInputs in_;
    double decoderScale_ = 1;
    EncodeLimit decoderReason_ = EncodeLimit::none;
    double rateScale_ = 1;
    double scale_ = 1;
    std::int32_t encodeWidth_ = 0;
    std::int32_t encodeHeight_ = 0;
    EncodeLimit limitReason_ = EncodeLimit::none;
    EncodeLimit adaptiveReason_ = EncodeLimit::none;
    EncodeScaleMemory memory_;
    std::int64_t lastChange_ = 0;
    std::int64_t lastAdaptive_ = 0;
    bool adapted_ = false;
    std::int32_t overloadWindows_ = 0;
    std::int32_t calmWindows_ = 0;
    std::int32_t fpsTarget_ = 60;
};

}  // namespace host
