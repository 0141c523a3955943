// Which encoder a stream really uses and why it left the GPU, in the four places that report it:
// the worker's "worker.encoder.usage" to the service, the service's encoder events (actions 254
// and 255), the "host-encoder-diagnostics-v1" object of the diagnostics report, and the encoder
// settings view with the most recent usage read back from the event log. Every text is compact
// JSON with its members in a fixed order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/text/json.h"
#include "media/encode/encoder.h"
#include "media/encode/encoder_info.h"
#include "media/encode/encoder_settings_store.h"
#include "media/encode/gpu/gpu_encoder.h"

namespace host {

// One track's encoder usage.
struct TrackEncoderUsage {
    std::string id;            // "0" or "1"
    std::uint32_t epoch = 0;   // the track's epoch, at most 65535
    EncoderInfo info;
    GpuFailureDetail gpuFailure;  // of the last GPU failure; zeros when none
};

struct WorkerEncoderUsage {
    std::string sessionId;            // a lower-case UUID text
    std::uint32_t topologyEpoch = 0;  // at most 65535
    TrackEncoderUsage track;
};

// What the service keeps of one track's accepted statistics.
struct TrackEncoderEntry {
    std::string trackId;  // "0" or "1"
    std::uint32_t epoch = 0;
    EncoderInfo info;
};

// id "0" or "1", epoch at most 65535, a valid initialized record, and a GPU backend only once
// hardware verified.
bool isValidTrackEncoderUsage(const TrackEncoderUsage& usage);
// A software encoder that replaced a GPU encoder and knows why: "x264" or "mft", initialized,
// not hardware verified, GPU fallback code 32..44 and a valid failure detail.
bool hasGpuFailureDetail(const TrackEncoderUsage& usage);

// {"type":"worker.encoder.usage","sessionId":S,"topologyEpoch":T,"id":I,"epoch":E,
// "encoderInfo":N[,"gpuFailure":F]}, or the empty text for a usage that must not be sent.
std::string workerEncoderUsageJson(const WorkerEncoderUsage& usage);
// {"site":A,"nativeStatus":B,"vendorId":C,"deviceId":D}; a negative site is written as its
// unsigned 32-bit value.
std::string gpuFailureDetailJson(const GpuFailureDetail& detail);
// site, nativeStatus, vendorId, deviceId, gpuFallbackCode, backend index, track flag, track
// epoch: only for a usage that is sent and has a GPU failure detail.
std::optional<std::array<std::uint32_t, 8>> gpuFailureEventValues(const WorkerEncoderUsage& usage);

// Exactly the members "type", "sessionId", "topologyEpoch", "id", "epoch", "encoderInfo" and
// an optional "gpuFailure", each valid, and a record that workerEncoderUsageJson writes again.
std::optional<WorkerEncoderUsage> parseWorkerEncoderUsage(const Json& value);
// Exactly "site", "nativeStatus", "vendorId", "deviceId" as whole 32-bit numbers, a known
// vendor, and a site of 0..15, or of its vendor's range (NVIDIA 100..119, AMD 200..219, Intel
// 300..319).
std::optional<GpuFailureDetail> parseGpuFailureDetail(const Json& value);

// The session's stored encoder entries as the diagnostics read them under the store's mutex.
struct EncoderUsageSnapshot {
    bool activeSession = false;
    std::vector<TrackEncoderEntry> entries;
    std::uint64_t receivedMs = 0;  // the tick at which the entries were stored
};
inline constexpr std::uint64_t kEncoderObservationMaxAgeMs = 5000;
// "host-encoder-diagnostics-v1": observed while the entries are at most 5000 ms old (and not
// from the future), else the fixed "observed": false text. Never fails.
std::string encoderDiagnosticsJson(const EncoderUsageSnapshot& usage, std::uint64_t nowMs);

struct EncoderSettingsViewInput {
    bool administrator = false;
    bool inventoryKnown = false;
    bool eventsReadable = false;  // eventsText holds readOperationalEvents' answer
    std::string eventsText;
};
inline constexpr std::size_t kMaxEncoderViewAdapters = 32;
// The settings view, schema 1. Throws "encoder_inventory_unavailable" for a 33rd adapter with
// a LUID.
std::string encoderSettingsViewJson(const EncoderSettingsState& state, const std::vector<gpu::Adapter>& adapters,
                                    const EncoderSettingsViewInput& input);
// "host-encoder-usage-v1" from the last qualifying encoder-in-use record of the event array
// text, or "null".
std::string recentEncoderUsageJson(const std::string& eventsText);

}  // namespace host
