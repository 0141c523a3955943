// libFuzzer target for what the service reads from a session's worker, which runs with the
// user's token and so is outside input. The first byte chooses:
//   0  a text the worker sends: its stream failure report ("worker.stream.failure") and its
//      clipboard diagnostic ("clip.diag"); an accepted report carries the text's own numbers,
//      an accepted diagnostic is written once with the action and the text's stage;
//   1  a packet of the tracks stream: an accepted header packs back to the same bytes, for both
//      audio length rules;
//   2  a resize result (JSON): its native outcome, taken only with every number in its range and
//      none of them for a result that went well, and its retry counters, each within its bound.
// Fuzz sources: worker_messages.cpp clipboard_diagnostics.cpp track_packet.cpp json.cpp text.cpp
// Fuzz sources: resize_results.cpp v2_session_changes.cpp
// Fuzz sources: dpapi.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clipboard/redirect/clipboard_diagnostics.h"
#include "display/v2/v2_session_changes.h"
#include "foundation/text/json.h"
#include "host/bridge/session/worker_messages.h"
#include "media/capture/track_packet.h"
#include "stream/session/resize_results.h"

namespace {

using namespace host;

void text(std::span<const std::uint8_t> bytes) {
    Json message;
    try {
        message = parseControlJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::runtime_error&) {
        return;
    }
    WorkerStreamFailure failure;
    if (parseWorkerStreamFailure(message, "s-1", failure)) {
        if (jsonString(&jsonMember(&message, "type")) != "worker.stream.failure" ||
            jsonString(&jsonMember(&message, "sessionId")) != "s-1" || failure.stage < 1 || failure.stage > 255 ||
            jsonNumber(&jsonMember(&message, "stage"), -1) != failure.stage ||
            jsonNumber(&jsonMember(&message, "error"), -1) != failure.error)
            std::abort();
    }
    if (parseWorkerStreamFailure(message, "", failure)) std::abort();

    int writes = 0;
    std::vector<std::pair<const char*, std::uint64_t>> written;
    const bool recorded = recordClipboardDiagnostic(message, "s-1", [&](const auto& values) {
        ++writes;
        written = values;
    });
    if (recorded != (writes == 1) || writes > 1) std::abort();
    if (!recorded) return;
    if (jsonString(&jsonMember(&message, "type")) != "clip.diag" || written.size() < 2 ||
        std::strcmp(written[0].first, "action") != 0 || written[0].second != 253 ||
        std::strcmp(written[1].first, "stage") != 0 ||
        static_cast<double>(written[1].second) != jsonNumber(&jsonMember(&message, "stage"), -1))
        std::abort();
}

void packet(std::span<const std::uint8_t> bytes) {
    for (bool anyAudioLength : {false, true}) {
        TrackPacket p;
        if (!parseTrackPacketHeader(bytes.data(), bytes.size(), p, anyAudioLength)) continue;
        if (p.payload != bytes.data() + kTrackPacketHeaderBytes || p.payloadLength + kTrackPacketHeaderBytes != bytes.size())
            std::abort();
        std::vector<std::uint8_t> again;
        if (!packTrackPacket(p, again, anyAudioLength) || again.size() != bytes.size() ||
            !std::equal(again.begin(), again.end(), bytes.begin()))
            std::abort();
    }
}

void resizeResult(std::span<const std::uint8_t> bytes) {
    Json message;
    try {
        message = parseControlJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::runtime_error&) {
        return;
    }
    if (const std::optional<NativeResizeOutcome> outcome = parseNativeResizeOutcome(message)) {
        const Json& ok = jsonMember(&message, "ok");
        if (!ok.isBool() || outcome->nativeStage > 9 || outcome->profileStage > 7 ||
            (outcome->nativeReason > 38 && outcome->nativeReason != 255))
            std::abort();
        if (std::get<bool>(ok) && (outcome->nativeStage || outcome->nativeError || outcome->profileStage ||
                                   outcome->nativeReason))
            std::abort();
    }
    const ResizeRetryCounters counters = parseResizeRetryCounters(message);
    if (counters.sdkRetries > 64 || counters.confirmRetries > 64 || counters.deferredPackets > 1024) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: text(rest); break;
        case 1: packet(rest); break;
        default: resizeResult(rest); break;
    }
    return 0;
}
