// The single stream's description ("stream.info") and statistics ("stream.stats") as the
// worker writes them: compact JSON, "type" first, no whitespace, ending in "}" (the service
// inserts members before the final brace by bytes). Statistics use fixed notation with two
// decimals for every floating value. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// {"sampleRate":48000,"channels":2,"format":"opus"|"s16le","available":true|false}
std::string audioCapabilityJson(bool available, bool opus);

// Encode limit names by reason code (1..5), "none" otherwise.
const char* encodeLimitName(std::uint32_t reason);
// The encoder name by backend kind: 1 "x264", 3 "nvenc", 4 "amf", 5 "qsv-mft", else "mft".
const char* streamEncoderName(int backendKind);

struct StreamInfoFields {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t sourceWidth = 0;
    std::int32_t sourceHeight = 0;
    std::string captureBackend;
    std::int32_t fpsTarget = 0;
    std::int32_t bitrate = 0;
    bool adaptive = false;
    std::int32_t bitrateMax = 0;
    bool audioAvailable = false;
    bool opus = false;
    std::optional<std::uint32_t> encodeLimit;  // present while the encode scale controller exists
    std::string identitySuffix;
    std::string resizeStages;  // the stage object's text, or empty
};
std::string streamInfoJson(const StreamInfoFields& info);

// The loop's window of at most 256 pass samples (milliseconds).
class PipelineTimingWindow {
public:
    static constexpr std::size_t kCapacity = 256;
    // Keeps the sample while fewer than 256 are held and every value is finite, within
    // [0, 60000] and their sum at most 60000; otherwise marks the window invalid.
    void add(double topologyMs, double captureMs, double convertMs, double encodeMs);
    // ,"pipeline":{...}, or nothing when empty or invalid.
    std::string fragment() const;
    void clear();
    std::size_t size() const { return count_; }
    bool invalid() const { return invalid_; }

private:
    std::array<std::array<double, 4>, kCapacity> samples_{};
    std::size_t count_ = 0;
    bool invalid_ = false;
};

struct StreamStallFields {
    double encodeGapMs = 0;
    double captureGapMs = 0;
    double waitMs = 0;
    double captureMs = 0;
    double convertMs = 0;
    double encodeMs = 0;
    std::uint32_t keyFrames = 0;
    std::uint32_t keyRequests = 0;
    std::uint32_t bitrateSteps = 0;
    double changeLateMs = 0;
    std::int32_t targetMinKbps = 0;  // written when bitrateSteps > 0 and not 0
};

// A window of the stream's lossless tiles.
struct StreamLosslessStats {
    std::uint32_t presentTiles = 0;  // tiles the client shows now
    std::uint64_t packets = 0;       // batches sent in the window
    std::uint64_t bytes = 0;         // their bytes
    double tileMs = 0;               // the window's tile work
    std::uint64_t mismatches = 0;    // the tile source's, since it was made
};

// A window of the stream's cursor channel.
struct StreamCursorStats {
    std::uint64_t shapes = 0;    // shape records sent
    std::uint64_t states = 0;    // state records sent with the frames
    std::uint64_t warps = 0;     // of those, the ones that corrected a position the pointer reached by itself
    std::uint64_t composed = 0;  // frames whose cursor went into the picture because its shape could not be sent
    std::optional<std::uint64_t> echoes;  // while the cursor echo runs: the positions it sent
};

struct StreamStatsFields {
    std::uint64_t capturedFrames = 0;
    std::uint64_t encodedFrames = 0;
    std::uint64_t encodedBytes = 0;
    double measuredMs = 0;
    std::string identitySuffix;
    std::int32_t bitrateTarget = 0;
    bool adaptive = false;
    std::int32_t bitrateMax = 0;
    int encoderKind = 0;
    std::string encoderInfo;   // the EncoderInfo object text
    std::string pipeline;      // PipelineTimingWindow::fragment()
    std::string audioCapture;  // the audio capture object text, or empty
    std::string inputFrame;    // the input latency summary text, or empty
    std::optional<StreamLosslessStats> lossless;  // while tiles run (not retired)
    std::optional<StreamCursorStats> cursor;      // while the cursor channel exists
    std::optional<std::uint32_t> encodeScale;
    std::optional<std::uint32_t> encodeLimit;
    std::int64_t frameIntervalUs = 16666;
    StreamStallFields stall;
};
std::string streamStatsJson(const StreamStatsFields& stats);

// The text is a "stream.stats" object, whatever the order of its members (a rewritten message
// may not start with its type).
bool isStreamStatsText(std::string_view text);

// Fixed notation with two decimals ("29.97", "1000.00").
std::string fixed2(double value);

}  // namespace host
