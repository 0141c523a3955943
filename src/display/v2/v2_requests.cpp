/*
 * Turns display requests, replies and a tracks report into checked values, and builds the request
 * and reply texts, for both ends of one pipe. On the service side a message is matched by type,
 * parsed into a struct whose valid flag gates the operation, and answered with a result that
 * echoes the nonce. On the worker side a request is sent through a channel of callbacks, and a
 * loop passes over stale replies until a matching one arrives or time runs out. The targets in
 * that reply are compared with what was asked before the caller gets them. No state is kept
 * between calls, so the nonce alone ties a reply to its request.
 */
#include "display/v2/v2_requests.h"

#include <algorithm>
#include <cmath>

#include "display/topology/readiness/display_readiness.h"

namespace host {
namespace {

// Readers compare this with an exact number, so an unknown extra member refuses a message just as
// a lacking one does. A value that is not an object counts as 0, which no reader expects.
std::size_t memberCount(const Json& message) {
    return message.isObject() ? std::get<Json::kObject>(message).size() : 0;
}

bool typeIs(const Json& message, const char* type) {
    const Json& t = jsonMember(&message, "type");
    return t.isString() && std::get<Json::kString>(t) == type;
}

std::optional<std::string> nonceOf(const Json& message) {
    const Json& n = jsonMember(&message, "nonce");
    if (!n.isString() || !validDisplayV2Nonce(std::get<Json::kString>(n))) return std::nullopt;
    return std::get<Json::kString>(n);
}

// JSON numbers are held as doubles, so 1.5 fails the floor test and NaN or infinity fails
// isfinite. Both bounds are inclusive and must lie within 0 to 4294967295, because the range check
// is what keeps the cast defined.
std::optional<std::uint32_t> wholeIn(const Json& value, double min, double max) {
    if (!value.isNumber()) return std::nullopt;
    const double d = std::get<Json::kNumber>(value);
    if (!std::isfinite(d) || std::floor(d) != d || d < min || d > max) return std::nullopt;
    return static_cast<std::uint32_t>(d);
}

// Ids are compared as text, so "00" and the number 0 are refused just like "2".
std::optional<std::string> monitorId(const Json& value) {
    if (!value.isString()) return std::nullopt;
    const std::string& id = std::get<Json::kString>(value);
    if (id != "0" && id != "1") return std::nullopt;
    return id;
}

// Width and height of a size request or of one output.
bool readSize(const Json& object, std::uint32_t& width, std::uint32_t& height) {
    // The ranges are only the first filter: a width of 321 lies inside them and is still refused
    // by validDisplaySize. The caller's variables are written after every check has passed, so a
    // refused size leaves them as they were.
    const auto w = wholeIn(jsonMember(&object, "width"), 320, 536870911);
    const auto h = wholeIn(jsonMember(&object, "height"), 180, 536870911);
    if (!w || !h || !validDisplaySize(*w, *h)) return false;
    width = *w;
    height = *h;
    return true;
}

// The snapshot goes in unquoted and so must already be JSON text, while the nonce is quoted. The
// ok member is derived from the presence of a snapshot: without one the reply says false and null.
std::string resultJson(const char* type, const std::string& nonce, const std::optional<std::string>& snapshot) {
    return std::string(R"({"type":")") + type + R"(","nonce":)" + jsonQuote(nonce) + R"(,"ok":)" +
           (snapshot ? "true" : "false") + R"(,"snapshot":)" + (snapshot ? *snapshot : "null") + "}";
}

// A forbidden change, an empty operation and an exception all end as nullopt, so the worker sees
// the same ok false for each. The operation is passed beside the call because the lambda around it
// cannot be tested for emptiness.
template <typename Operation>
std::optional<std::string> run(bool allowed, const Operation& operation, const auto& call) {
    if (!allowed || !operation) return std::nullopt;
    try {
        return call();
    } catch (...) {
        return std::nullopt;
    }
}

// Sends the request and waits for its result; accept decides on the targets of an ok result.
DisplayV2Targets exchange(const std::string& text, const char* resultType, const std::string& nonce,
                          const DisplayV2RequestChannel& channel,
                          const std::function<bool(const std::vector<NativeDisplayTarget>&)>& accept) {
    // The channel's callbacks run inside this try, so an exception from sending, receiving or
    // parsing reads as no answer.
    try {
        if (!channel.send(text)) return std::nullopt;
        // The deadline is fixed once, so skipped and foreign messages use up the same budget
        // instead of renewing it.
        const std::uint64_t deadline = channel.now() + channel.timeoutMs;
        for (;;) {
            const std::uint64_t now = channel.now();
            if (now >= deadline) return std::nullopt;
            // The check above keeps the difference positive, and the cap keeps the cast to 32 bits
            // lossless. With the default 5000 ms and 1200 ms gone, this wait may last 3800 ms.
            const auto message = channel.receive(static_cast<std::uint32_t>(std::min<std::uint64_t>(deadline - now, 15000)));
            if (!message) return std::nullopt;
            // This has to come before the other tests: a late reply to an earlier request would
            // otherwise end the wait or be offered to otherMessage.
            if (isStaleDisplayV2Reply(*message, nonce)) continue;
            if (typeIs(*message, resultType)) {
                const Json& n = jsonMember(&*message, "nonce");
                const Json& ok = jsonMember(&*message, "ok");
                if (!n.isString() || std::get<Json::kString>(n) != nonce) return std::nullopt;
                // A result with this nonce that is not ok is final, so the wait stops here rather
                // than at the deadline.
                if (!ok.isBool() || !std::get<Json::kBool>(ok)) return std::nullopt;
                auto targets = channel.parseTargets(jsonMember(&*message, "snapshot"));
                if (!accept(targets)) return std::nullopt;
                return targets;
            }
            // The wait goes on only if a handler exists and returns true. A result of another kind
            // that carries this nonce also lands here, since it is neither stale nor the expected
            // type.
            if (!channel.otherMessage || !channel.otherMessage(*message)) return std::nullopt;
        }
    } catch (...) {
        return std::nullopt;
    }
}

// The pointer refers into the given vector and is good only while that vector lives unchanged; an
// absent id gives nullptr.
const NativeDisplayTarget* firstWithId(const std::vector<NativeDisplayTarget>& targets, const std::string& id) {
    const auto t = std::find_if(targets.begin(), targets.end(), [&](const NativeDisplayTarget& n) { return n.id == id; });
    return t == targets.end() ? nullptr : &*t;
}

// otherMessage is left out because exchange tests it before use, while these four are called
// without a check.
bool channelReady(const DisplayV2RequestChannel& c) { return c.send && c.receive && c.now && c.parseTargets; }

// The order matters: builders and requests pick count, size and sizes by index 0, 1 and 2, and the
// stale check walks the whole array.
constexpr const char* kResultTypes[] = {"worker.v2.display.count.result", "worker.v2.display.size.result",
                                        "worker.v2.display.sizes.result"};

}  // namespace

// Uppercase hex is refused, which leaves one spelling per nonce and lets replies be matched by
// plain string comparison. The service applies this through nonceOf, the worker before it sends.
bool validDisplayV2Nonce(const std::string& nonce) {
    return nonce.size() == 32 &&
           std::all_of(nonce.begin(), nonce.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

DisplayV2CountRequest parseDisplayV2CountRequest(const Json& message) {
    DisplayV2CountRequest r;
    if (memberCount(message) != 3 || !typeIs(message, "worker.v2.display.count")) return r;
    const auto nonce = nonceOf(message);
    const auto count = wholeIn(jsonMember(&message, "count"), 1, 2);
    if (!nonce || !count) return r;
    return {true, *nonce, *count};
}

DisplayV2SizeRequest parseDisplayV2SizeRequest(const Json& message) {
    DisplayV2SizeRequest r;
    if (memberCount(message) != 5 || !typeIs(message, "worker.v2.display.size")) return r;
    const auto nonce = nonceOf(message);
    const auto monitor = monitorId(jsonMember(&message, "monitor"));
    // readSize comes last and writes straight into r, so a request refused here still has zero
    // width and height.
    if (!nonce || !monitor || !readSize(message, r.width, r.height)) return r;
    r.nonce = *nonce;
    r.monitor = *monitor;
    r.valid = true;
    return r;
}

DisplayV2SizesRequest parseDisplayV2SizesRequest(const Json& message) {
    DisplayV2SizesRequest r;
    if (memberCount(message) != 3 || !typeIs(message, "worker.v2.display.sizes")) return r;
    const auto nonce = nonceOf(message);
    const Json& outputs = jsonMember(&message, "outputs");
    if (!nonce || !outputs.isArray()) return r;
    const JsonArray& list = std::get<Json::kArray>(outputs);
    if (list.empty() || list.size() > 2) return r;
    for (const Json& e : list) {
        DisplayV2Output o;
        const auto id = monitorId(jsonMember(&e, "id"));
        // One bad entry refuses the whole request. Earlier entries may already be in r.outputs by
        // then, so callers must go by valid, which is set only after the loop.
        if (memberCount(e) != 3 || !id || !readSize(e, o.width, o.height)) return r;
        o.id = *id;
        // Without this check one monitor could be given two different sizes in a single request.
        if (std::any_of(r.outputs.begin(), r.outputs.end(), [&](const DisplayV2Output& x) { return x.id == o.id; }))
            return r;
        r.outputs.push_back(std::move(o));
    }
    r.nonce = *nonce;
    r.valid = true;
    return r;
}

std::string displayV2CountResultJson(const std::string& nonce, const std::optional<std::string>& snapshot) {
    return resultJson(kResultTypes[0], nonce, snapshot);
}
std::string displayV2SizeResultJson(const std::string& nonce, const std::optional<std::string>& snapshot) {
    return resultJson(kResultTypes[1], nonce, snapshot);
}
std::string displayV2SizesResultJson(const std::string& nonce, const std::optional<std::string>& snapshot) {
    return resultJson(kResultTypes[2], nonce, snapshot);
}

DisplayV2Dispatch handleDisplayV2Request(const Json& message, bool allowed, const DisplayV2SizeOperation& size,
                                         const DisplayV2CountOperation& count, const DisplayV2SizesOperation& sizes) {
    // The type is tested before parsing so that a malformed request of a known type counts as
    // handled, with no reply, while a foreign type falls through to handled false. A malformed
    // request gets no answer because its nonce may be the very part that is bad.
    if (typeIs(message, "worker.v2.display.sizes")) {
        const auto r = parseDisplayV2SizesRequest(message);
        if (!r.valid) return {true, ""};
        // The operation gets a view of r.outputs that is good only during the call; it must copy
        // what it wants to keep.
        return {true, displayV2SizesResultJson(r.nonce, run(allowed, sizes, [&] { return sizes(r.outputs); }))};
    }
    if (typeIs(message, "worker.v2.display.count")) {
        const auto r = parseDisplayV2CountRequest(message);
        if (!r.valid) return {true, ""};
        return {true, displayV2CountResultJson(r.nonce, run(allowed, count, [&] { return count(r.count); }))};
    }
    if (typeIs(message, "worker.v2.display.size")) {
        const auto r = parseDisplayV2SizeRequest(message);
        if (!r.valid) return {true, ""};
        return {true, displayV2SizeResultJson(
                          r.nonce, run(allowed, size, [&] { return size(r.monitor, r.width, r.height); }))};
    }
    return {};
}

std::string displayV2CountRequestJson(const std::string& nonce, std::uint32_t count) {
    return R"({"type":"worker.v2.display.count","nonce":)" + jsonQuote(nonce) + R"(,"count":)" + std::to_string(count) +
           "}";
}

std::string displayV2SizeRequestJson(const std::string& nonce, const std::string& monitor, std::uint32_t width,
                                     std::uint32_t height) {
    return R"({"type":"worker.v2.display.size","nonce":)" + jsonQuote(nonce) + R"(,"monitor":)" + jsonQuote(monitor) +
           R"(,"width":)" + std::to_string(width) + R"(,"height":)" + std::to_string(height) + "}";
}

// Just three members are written per output because the reader demands exactly three; the other
// fields of DisplayV2Output do not travel.
std::string displayV2SizesRequestJson(const std::string& nonce, std::span<const DisplayV2Output> outputs) {
    std::string out = R"({"type":"worker.v2.display.sizes","nonce":)" + jsonQuote(nonce) + R"(,"outputs":[)";
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (i) out += ',';
        out += R"({"id":)" + jsonQuote(outputs[i].id) + R"(,"width":)" + std::to_string(outputs[i].width) +
               R"(,"height":)" + std::to_string(outputs[i].height) + "}";
    }
    return out + "]}";
}

// The kind is not compared with the pending request: any of the three result types is stale when
// its nonce is absent, not text or different.
bool isStaleDisplayV2Reply(const Json& message, const std::string& nonce) {
    const bool result = std::any_of(std::begin(kResultTypes), std::end(kResultTypes),
                                    [&](const char* t) { return typeIs(message, t); });
    if (!result) return false;
    const Json& n = jsonMember(&message, "nonce");
    return !n.isString() || std::get<Json::kString>(n) != nonce;
}

DisplayV2Targets requestDisplayV2Count(const std::string& nonce, std::uint32_t count,
                                       const DisplayV2RequestChannel& channel) {
    if (!validDisplayV2Nonce(nonce) || !channelReady(channel) || count < 1 || count > 2) return std::nullopt;
    return exchange(displayV2CountRequestJson(nonce, count), kResultTypes[0], nonce, channel, [&](const auto& targets) {
        // An equal size plus one match for each id from 0 up means the ids are exactly the
        // expected set, in any order. For a count of 2, "1" and "0" pass, while "0" and "0" fail.
        if (targets.size() != count) return false;
        for (std::uint32_t i = 0; i < count; ++i)
            if (std::count_if(targets.begin(), targets.end(),
                              [&](const NativeDisplayTarget& t) { return t.id == std::to_string(i); }) != 1)
                return false;
        return true;
    });
}

DisplayV2Targets requestDisplayV2Size(const std::string& nonce, const std::string& monitor, std::uint32_t width,
                                      std::uint32_t height, const DisplayV2RequestChannel& channel) {
    if (!validDisplayV2Nonce(nonce) || !channelReady(channel)) return std::nullopt;
    return exchange(displayV2SizeRequestJson(nonce, monitor, width, height), kResultTypes[1], nonce, channel,
                    [&](const auto& targets) {
                        // Only the monitor asked for is compared; the snapshot may hold others of
                        // any size.
                        const NativeDisplayTarget* t = firstWithId(targets, monitor);
                        return t && t->width == width && t->height == height;
                    });
}

DisplayV2Targets requestDisplayV2Sizes(const std::string& nonce, std::span<const DisplayV2Output> outputs,
                                       const DisplayV2RequestChannel& channel) {
    if (!validDisplayV2Nonce(nonce) || !channelReady(channel)) return std::nullopt;
    // Building the text and reading it back catches an empty list, a third output, a repeated id
    // or a bad size before anything is sent. It needs its own try because it runs outside
    // exchange.
    try {
        // Never send what the service's own reader would refuse.
        if (!parseDisplayV2SizesRequest(parseControlJson(displayV2SizesRequestJson(nonce, outputs))).valid)
            return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    return exchange(displayV2SizesRequestJson(nonce, outputs), kResultTypes[2], nonce, channel, [&](const auto& targets) {
        // Extra targets do not matter, but each output asked for must be there at its exact size.
        // An empty list would pass all_of, and the check above has already refused it.
        return std::all_of(outputs.begin(), outputs.end(), [&](const DisplayV2Output& o) {
            const NativeDisplayTarget* t = firstWithId(targets, o.id);
            return t && t->width == o.width && t->height == o.height;
        });
    });
}

TracksStarted parseTracksStarted(const Json& message, const std::string& sessionId,
                                 const std::function<DisplayState(const Json&)>& parseDisplayState) {
    TracksStarted r;
    try {
        // The 14 members are type, sessionId, seven flags, four numbers and display.
        if (memberCount(message) != 14 || !typeIs(message, "worker.v2.tracks.started")) return r;
        const Json& session = jsonMember(&message, "sessionId");
        // An empty expected session refuses every report, even one whose own sessionId is empty.
        if (sessionId.empty() || !session.isString() || std::get<Json::kString>(session) != sessionId) return r;
        // Each name is paired with the field it fills, so flags are stored as they are read. A
        // report refused later can therefore have some set, and only valid says whether they
        // count.
        const std::pair<const char*, bool*> flags[] = {
            {"ok", &r.ok},
            {"consoleRemoved", &r.consoleRemoved},
            {"consoleProof", &r.consoleProof},
            {"consoleIdentified", &r.consoleIdentified},
            {"restoreAttempted", &r.restoreAttempted},
            {"restored", &r.restored},
            {"desktopAvailable", &r.desktopAvailable},
        };
        for (const auto& [name, out] : flags) {
            const Json& v = jsonMember(&message, name);
            if (!v.isBool()) return r;
            *out = std::get<Json::kBool>(v);
        }
        const auto stage = wholeIn(jsonMember(&message, "nativeStage"), 0, 9);
        const auto error = wholeIn(jsonMember(&message, "nativeError"), 0, 4294967295.0);
        const auto foreign = wholeIn(jsonMember(&message, "foreignCount"), 0, 64);
        const auto restoreStage = wholeIn(jsonMember(&message, "restoreStage"), 0, 9);
        if (!stage || !error || !foreign || !restoreStage) return r;
        const Json& display = jsonMember(&message, "display");
        if (!display.isObject()) return r;
        // The next three rules keep the report consistent: success has stage 0, error 0 and no
        // restore attempt, failure has a stage other than 0, and restored needs an attempt. Stage
        // 8 with error 3 is thus accepted only when ok is false.
        if (r.ok && (*stage != 0 || *error != 0 || r.restoreAttempted)) return r;
        if (!r.ok && *stage == 0) return r;
        if (r.restored && !r.restoreAttempted) return r;
        r.nativeStage = static_cast<std::int32_t>(*stage);
        r.nativeError = static_cast<std::int64_t>(*error);
        r.foreignCount = static_cast<std::uint32_t>(*foreign);
        r.restoreStage = static_cast<std::int32_t>(*restoreStage);
        if (!parseDisplayState) return r;
        // The parser may throw, so valid is set after it returns.
        r.display = parseDisplayState(display);
        r.valid = true;
    } catch (...) {
        r.valid = false;
    }
    return r;
}

}  // namespace host
