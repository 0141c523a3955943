// libFuzzer target for the stream's control texts from the client and the broker that the agent
// reads outside the dispatch's own parsers. The first byte chooses, the rest is JSON (a script of
// records, 16-bit little-endian length then text, where a sequence matters):
//   0  "host.power.request": at most one "host.power.result" per request, naming its request;
//      a request asked again at once gets the same answer; a shutdown starts once;
//   1  "stream.feedback" records on an engaged rate state: the bitrate stays within the
//      session's floor and maximum;
//   2  the decoder limits of a session start and of a resize, in both stream size versions;
//   3  the bitrate policy of a session start: a bitrate within the bounds, no maximum below it,
//      and the rate state it engages reports within them;
//   4  the worker's "input.frame" as the service rewrites it for the client: the text reads
//      back with the sample's values.
// Fuzz sources: power_requests.cpp media_rate_state.cpp send_rate_controller.cpp stream_size.cpp
// Fuzz sources: session_start_rules.cpp input_latency.cpp json.cpp text.cpp stream_messages.cpp
// Fuzz sources: event_log.cpp
// Fuzz sources: dpapi.cpp time/clocks.cpp
// Fuzz sources: event_log_linux.cpp protected_file.cpp
// Fuzz sources: data_dir.cpp lock_file_mutex.cpp named_mutex.cpp
// Fuzz sources: data_dir_linux.cpp
// Fuzz sources: linux_root.cpp windows_error.cpp
// Fuzz sources: protected_file_linux.cpp
// Fuzz sources: durable_move.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "broker/channel/rate/media_rate_state.h"
#include "broker/requests/power_requests.h"
#include "foundation/text/json.h"
#include "input/input_latency.h"
#include "stream/session/session_start_rules.h"
#include "stream/session/stream_size.h"

namespace {

using namespace host;

std::optional<Json> parse(std::string_view text) {
    try {
        return parseControlJson(text);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

template <typename F>
void texts(std::span<const std::uint8_t> script, F&& each) {
    std::size_t at = 0;
    while (at + 2 <= script.size()) {
        const std::size_t length = std::min<std::size_t>(script[at] | (script[at + 1] << 8), script.size() - at - 2);
        const std::string_view text(reinterpret_cast<const char*>(script.data() + at + 2), length);
        at += 2 + length;
        if (auto message = parse(text)) each(*message);
    }
}

void power(std::span<const std::uint8_t> script) {
    int shutdowns = 0;
    std::vector<std::string> results;
    HostPowerEnvironment environment;
    environment.shutdown = [&](bool) {
        ++shutdowns;
        return 0u;
    };
    environment.wakeAdapters = [] { return std::vector<WakeAdapter>{}; };
    PowerController controller(environment, [&](std::string text) { results.push_back(std::move(text)); },
                               [](std::uint32_t, std::uint32_t, bool) {});
    std::string lastAsked;  // the last answered request's id and action
    texts(script, [&](const Json& message) {
        const std::size_t before = results.size();
        controller.request(message);
        if (results.size() > before + 1) std::abort();
        if (results.size() == before) return;
        const auto result = parse(results.back());
        if (!result || jsonString(&jsonMember(&*result, "type")) != "host.power.result" ||
            jsonString(&jsonMember(&*result, "requestId")) != jsonString(&jsonMember(&message, "requestId")) ||
            !isPowerRequestId(jsonString(&jsonMember(&*result, "requestId"))))
            std::abort();
        // A request asked again at once is told its first answer.
        const std::string asked =
            jsonString(&jsonMember(&message, "requestId")) + "/" + jsonString(&jsonMember(&message, "action"));
        if (asked == lastAsked && results[results.size() - 1] != results[results.size() - 2]) std::abort();
        lastAsked = asked;
    });
    if (shutdowns > 1) std::abort();
}

void feedback(std::span<const std::uint8_t> script) {
    std::int64_t clock = 1'000'000'000;
    MediaRateState state([&] { return clock; });
    std::int32_t reported = 0;
    state.engage(8000000, 20000000, 60, "s-1", [&](const std::string&, std::int32_t bitrate) { reported = bitrate; });
    texts(script, [&](const Json& message) {
        (void)parseStreamFeedback(message);
        clock += 50'000'000;
        state.onSent(true, 1, static_cast<std::uint64_t>(clock / 1000), 20000, false);
        state.handleStreamFeedback(message);
        const std::int32_t now = state.currentBitrate();
        if (now <= 0 || now > 20000000 || reported < 0 || reported > 20000000) std::abort();
    });
}

void decoderLimits(std::span<const std::uint8_t> text) {
    const auto message = parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    if (!message) return;
    try {
        (void)parseSessionDecoderLimits(*message);
    } catch (const std::runtime_error&) {
    }
    for (bool v2 : {false, true}) {
        try {
            if (auto limits = parseResizeDecoderLimits(*message, v2)) {
                if (!v2) std::abort();
                if (limits->maxWidth == 0 || limits->maxHeight == 0 || limits->maxPixels == 0) std::abort();
            }
        } catch (const std::runtime_error&) {
        }
    }
}

void bitratePolicy(std::span<const std::uint8_t> text) {
    const auto message = parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    if (!message) return;
    const StreamBitratePolicy policy = parseStreamBitratePolicy(*message);
    if (policy.bitrate < 2000000 || policy.bitrate > 100000000 || policy.bitrateMax < policy.bitrate ||
        policy.bitrateMax > 100000000 || (!policy.adaptive && policy.bitrateMax != policy.bitrate))
        std::abort();
    const std::int32_t fps = streamFps(*message);
    if (fps < 1 || fps > 60) std::abort();
    MediaRateState state([] { return std::int64_t{1'000'000'000}; });
    state.activate(*message, [](const std::string&, std::int32_t) {});
    // A tracks session asked for "auto" follows its link with its tracks' bitrate as the most.
    if (state.engaged() != (policy.adaptive || tracksFollowTheLink(*message))) std::abort();
    if (state.engaged() && (state.currentBitrate() <= 0 || state.currentBitrate() > policy.bitrateMax)) std::abort();
}

void inputFrame(std::span<const std::uint8_t> text) {
    const auto message = parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    if (!message) return;
    InputFrameTiming timing;
    timing.negotiate(*parse(R"({"type":"session.start","sessionId":"s-1","mode":"console",)"
                            R"("inputLatencyProtocol":"input-latency-v1","inputFrameTimingProtocol":"frame-timing-v1"})"));
    if (!timing.inputLatencyOn()) std::abort();
    const auto annotated = timing.annotateInputFrame(*message, 5'000'000);
    if (!annotated) return;
    const auto back = parse(*annotated);
    if (!back || jsonString(&jsonMember(&*back, "type")) != "input.frame" ||
        jsonString(&jsonMember(&*back, "sessionId")) != "s-1")
        std::abort();
    for (const char* key : {"sample", "epoch", "pts"}) {
        if (jsonNumber(&jsonMember(&*back, key), -1) != jsonNumber(&jsonMember(&*message, key), -2)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0: power(rest); break;
        case 1: feedback(rest); break;
        case 2: decoderLimits(rest); break;
        case 3: bitratePolicy(rest); break;
        default: inputFrame(rest); break;
    }
    return 0;
}
