// What the service does with each text message a session's worker sends: answers it consumes,
// reports that end the session, and the few messages that go on to the client, some rewritten.
// A worker runs with the user's token, so only the message types meant for the client are
// forwarded on the machine's authenticated channel; everything else is dropped and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/json.h"
#include "foundation/diagnostics/start_stages.h"
#include "pipe/pipe_frame.h"
#include "media/encode/encoder_usage.h"
#include "stream/session/stream_end.h"

namespace host {

class ServiceBridge;

enum WorkerMessageResult : int {
    kForwardMessage = 0,
    kMessageConsumed = 1,
    kWorkerStopAccepted = 2,
    kWorkerMessageRejected = 3,
};

struct WorkerMessageContext {
    const Json& message;
    ServiceBridge& bridge;
    std::uint64_t generation = 0;
    bool stopRequest = false;  // out: send "session.stop" after forwarding
    std::uint32_t& stage;
    bool qemuConsole = false;
    bool tracks = false;
    std::int64_t& lastVideoNs;
    std::vector<std::uint8_t>& frame;  // a rewrite replaces it
    SessionStartTimeline& timeline;
    std::int64_t nowNs = 0;
    std::uintptr_t workerProcess = 0;  // the worker's process handle, 0 when unknown
};

// 0 forward, 1 consumed, 2 the worker's stop report was accepted, 3 rejected. Runs on the
// session thread.
int handleWorkerMessage(WorkerMessageContext& context);

// Whether a worker message of this type may reach the client.
bool isClientBoundWorkerType(std::string_view type);

// The 1-based position in the profile reason list; 0 for any other text. The stream's reason
// numbers are streamUnavailableReasonCode (stream/session/stream_end.h).
std::uint32_t nativeProfileReasonCode(std::string_view reason);

bool isUnsupportedDisplayMode(bool streamSizeV2, bool qualified, bool okIsBool, std::int32_t nativeStage,
                              std::int32_t nativeError);

// A cursor track packet: 28-byte header "ZRT1", kind 3, then at least 16 bytes of payload.
bool isCursorTrackPacket(const std::uint8_t* bytes, std::size_t size);

struct WorkerStreamFailure {
    std::uint32_t stage = 0;
    std::uint32_t error = 0;
};
// Exactly {"type":"worker.stream.failure","sessionId":<current>,"stage":1..255,"error":u32}.
bool parseWorkerStreamFailure(const Json& message, const std::string& sessionId, WorkerStreamFailure& out);

// The status text of the usage's track (token, epoch, encoder record and GPU failure detail)
// replaces the kept one; true when it differed. False without a token or for a usage that is
// not reportable (an invalid or uninitialized record, an unverified GPU backend, another id).
bool updateEncoderStatusText(std::string (&texts)[2], std::uint64_t token, const TrackEncoderUsage& usage);

// Inserts ,"startStages":<stages> before the final brace of an object text; other texts stay.
std::string appendStartStages(std::string text, const SessionStartTimeline& timeline);

}  // namespace host
