// libFuzzer target for display v2's texts between the service and the worker, which runs with
// the user's token, and for display-v2.state. The first byte chooses:
//   0, 1  a worker request as the service handles it (1: while changes are allowed): an
//         operation runs only when allowed, with the values its request parser accepted, and
//         the reply is JSON;
//   2     the service's replies as the worker waits for one (records: 16-bit little-endian
//         length, JSON) after a count, a size and a sizes request: an answer is taken only from
//         a reply of that kind and nonce, with the outputs asked for;
//   3     the worker's "worker.v2.tracks.started" report: never a throw;
//   4     display-v2.state: an accepted state is its own canonical text.
// Fuzz sources: v2_requests.cpp v2_state.cpp v2_topology.cpp ccd_snapshot.cpp path_fingerprints.cpp
// Fuzz sources: journal_values.cpp topology_verification.cpp json.cpp text.cpp
// Fuzz sources: display_readiness.cpp
// Fuzz sources: dpapi.cpp
// Fuzz options: -max_len=70000
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "display/v2/v2_requests.h"
#include "display/v2/v2_state.h"
#include "foundation/text/json.h"

namespace {

using namespace host;

const std::string kNonce = "0123456789abcdef0123456789abcdef";

std::optional<Json> parse(std::string_view text) {
    try {
        return parseControlJson(text);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

void service(const Json& message, bool allowed) {
    int operations = 0;
    const DisplayV2SizeOperation size = [&](const std::string& monitor, std::uint32_t width, std::uint32_t height) {
        ++operations;
        const DisplayV2SizeRequest r = parseDisplayV2SizeRequest(message);
        if (!allowed || !r.valid || r.monitor != monitor || r.width != width || r.height != height) std::abort();
        return std::optional<std::string>(R"({"targets":[]})");
    };
    const DisplayV2CountOperation count = [&](std::uint32_t n) {
        ++operations;
        const DisplayV2CountRequest r = parseDisplayV2CountRequest(message);
        if (!allowed || !r.valid || r.count != n) std::abort();
        return std::optional<std::string>(R"({"targets":[]})");
    };
    const DisplayV2SizesOperation sizes = [&](std::span<const DisplayV2Output> outputs) -> std::optional<std::string> {
        ++operations;
        const DisplayV2SizesRequest r = parseDisplayV2SizesRequest(message);
        if (!allowed || !r.valid || r.outputs.size() != outputs.size()) std::abort();
        throw std::runtime_error("driver gone");
    };
    const DisplayV2Dispatch d = handleDisplayV2Request(message, allowed, size, count, sizes);
    if (operations > 1 || (!d.handled && (operations != 0 || !d.reply.empty()))) std::abort();
    if (!d.reply.empty() && !parse(d.reply)) std::abort();
}

// Outputs "0" and "1" of a snapshot's "targets"; anything else is refused.
std::vector<NativeDisplayTarget> targetsOf(const Json& snapshot) {
    const Json& list = jsonMember(&snapshot, "targets");
    if (!list.isArray()) throw std::runtime_error("native_display_snapshot_invalid");
    std::vector<NativeDisplayTarget> out;
    for (const Json& t : std::get<JsonArray>(list)) {
        const std::string id = jsonString(&jsonMember(&t, "id"));
        if (id != "0" && id != "1") throw std::runtime_error("native_display_snapshot_invalid");
        out.push_back({id, 8192, 0, id == "0" ? 0u : 1u, jsonMemberUint32(t, "width"), jsonMemberUint32(t, "height")});
    }
    return out;
}

void worker(std::span<const std::uint8_t> script) {
    std::size_t at = 0;
    std::uint64_t clock = 0;
    std::vector<std::string> sent;
    DisplayV2RequestChannel channel;
    channel.send = [&](const std::string& text) { return sent.push_back(text), true; };
    channel.receive = [&](std::uint32_t wait) -> std::optional<Json> {
        clock += 1;
        while (at + 2 <= script.size()) {
            const std::size_t length = std::min<std::size_t>(script[at] | (script[at + 1] << 8), script.size() - at - 2);
            const std::string_view text(reinterpret_cast<const char*>(script.data() + at + 2), length);
            at += 2 + length;
            if (std::optional<Json> value = parse(text)) return value;
        }
        clock += wait;
        return std::nullopt;
    };
    channel.now = [&] { return clock; };
    channel.parseTargets = targetsOf;
    const DisplayV2Output asked[] = {{"0", 1920, 1080, 0, 0}, {"1", 1280, 720, 1920, 0}};
    const auto check = [](const DisplayV2Targets& targets, std::size_t count) {
        if (!targets) return;
        if (targets->size() != count) std::abort();
    };
    check(requestDisplayV2Count(kNonce, 2, channel), 2);
    const DisplayV2Targets one = requestDisplayV2Size(kNonce, "1", 1280, 720, channel);
    if (one) {
        bool found = false;
        for (const NativeDisplayTarget& t : *one) found = found || (t.id == "1" && t.width == 1280 && t.height == 720);
        if (!found) std::abort();
    }
    const DisplayV2Targets both = requestDisplayV2Sizes(kNonce, asked, channel);
    if (both) {
        for (const DisplayV2Output& o : asked) {
            bool found = false;
            for (const NativeDisplayTarget& t : *both) found = found || (t.id == o.id && t.width == o.width && t.height == o.height);
            if (!found) std::abort();
        }
    }
    if (sent.size() != 3) std::abort();
}

void tracksStarted(const Json& message) {
    const TracksStarted t = parseTracksStarted(message, "s1", [](const Json& display) {
        if (!display.isObject()) throw std::runtime_error("Invalid display helper number");
        DisplayState s;
        s.width = jsonMemberUint32(display, "width");
        return s;
    });
    if (t.valid && t.nativeStage < -1) std::abort();
}

void state(std::string_view text) {
    DisplayV2State read;
    try {
        read = parseDisplayV2State(text);
    } catch (const std::runtime_error&) {
        return;
    }
    if (displayV2StateJson(read) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[0] % 5) {
        case 0:
        case 1:
            if (const std::optional<Json> message = parse(text)) service(*message, data[0] % 5 == 1);
            break;
        case 2: worker(rest); break;
        case 3:
            if (const std::optional<Json> message = parse(text)) tracksStarted(*message);
            break;
        default: state(text); break;
    }
    return 0;
}
