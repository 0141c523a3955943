// libFuzzer target for the parse side of the broker's control message dispatch: the input is one
// control message as it arrives on the host channel or the worker pipe. After the JSON reader,
// every record parser the dispatch applies runs on it, and what the host writes back from a
// record (the stop answer, the resume offer, the decoder report it passes on) must read back as
// JSON carrying the same values.
// Fuzz sources: control_dispatch.cpp json.cpp text.cpp
// Fuzz sources: decoder_report.cpp session_start_rules.cpp
// Fuzz sources: dpapi.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "broker/channel/agent.h"
#include "foundation/text/text.h"
#include "stream/rate/decoder_report.h"
#include "stream/session/session_start_rules.h"

namespace {

using namespace host;

Json reread(const std::string& text) {
  try {
    return parseControlJson(text);
  } catch (const std::runtime_error&) {
    std::abort();  // the host wrote something its own reader refuses
  }
}

void checkStop(const Json& message) {
  const SessionStopRequest request = parseSessionStopRequest(message);
  if (!request.valid) return;
  if (!isUuidString(request.sessionId) || !isUuidString(request.stopRequestId)) std::abort();
  const Json answer = reread(hostSessionStoppedJson(request, SessionStopResult{true, true, true}));
  if (jsonString(&jsonMember(&answer, "sessionId")) != request.sessionId ||
      jsonString(&jsonMember(&answer, "stopRequestId")) != request.stopRequestId) {
    std::abort();
  }
}

void checkWatches(const Json& message, const std::string& type) {
  for (const char* watch : {"caret.watch", "cursor.echo", "cursor.compose"}) {
    const std::optional<bool> on = parseWatchRequest(message, watch);
    if (on && (type != watch || !jsonMember(&message, "on").isBool())) std::abort();
  }
  if (parseCaretWatchRequest(message) != parseWatchRequest(message, "caret.watch")) std::abort();
}

void checkDecoderReport(const Json& message) {
  const std::optional<std::uint64_t> packed = parseStreamDecoderReport(message);
  if (!packed) return;
  if (*packed == 0) std::abort();
  const Json again = reread("{\"type\":\"stream.decoder\",\"sessionId\":\"s\"" + streamDecoderMembers(*packed) + "}");
  if (parseStreamDecoderReport(again) != packed) std::abort();
}

void checkResume(const Json& message) {
  // The session id comes from a session.start the broker sent; the offer quotes it.
  const std::string sessionId = jsonString(&jsonMember(&message, "sessionId"));
  ResumeState state{true, false, false};
  const ResumeDecision decision = decideSessionResume(state, true, sessionId);
  if (!decision.offer) std::abort();
  const Json offer = reread(*decision.offer);
  const Json& sessions = jsonMember(&offer, "sessions");
  if (!sessions.isArray()) std::abort();
  const auto& list = std::get<JsonArray>(sessions);
  if (sessionId.empty() ? !list.empty() : (list.size() != 1 || jsonString(&list[0]) != sessionId)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json message;
  try {
    message = parseControlJson(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::runtime_error&) {
    return 0;
  }
  const std::string type = jsonString(&jsonMember(&message, "type"));
  checkStop(message);
  checkWatches(message, type);
  checkDecoderReport(message);
  checkResume(message);
  (void)sessionStartUsesCursorTracks(message);
  (void)requestsOpusAudio(message);
  wipeJsonStrings(&message);
  return 0;
}
