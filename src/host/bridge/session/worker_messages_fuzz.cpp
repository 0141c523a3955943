// libFuzzer target for what the service reads from a session's worker, which runs with the
// user's token and so is outside input. The first byte chooses:
//   0  a text the worker sends: its stream failure report ("worker.stream.failure") and its
//      clipboard diagnostic ("clip.diag"); an accepted report carries the text's own numbers,
//      an accepted diagnostic is written once with the action and the text's stage;
//   1  a packet of the tracks stream: an accepted header packs back to the same bytes, for both
//      audio length rules.
// Fuzz sources: worker_messages.cpp clipboard_diagnostics.cpp track_packet.cpp json.cpp text.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clipboard/redirect/clipboard_diagnostics.h"
#include "foundation/text/json.h"
#include "host/bridge/session/worker_messages.h"
#include "media/capture/track_packet.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        text(rest);
    } else {
        packet(rest);
    }
    return 0;
}
