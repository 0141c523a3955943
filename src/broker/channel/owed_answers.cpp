/*
 * Decides which outgoing texts must outlive a lost channel and holds them in order until they are
 * taken. The three key functions follow one path: a cheap substring scan, a JSON parse, then a
 * choice by exact type and id, with nullopt for a text that is not owed. Under such a key, keep
 * lets a later message replace the earlier one. It holds entries_ sorted by enqueuedAt and bytes_
 * equal to the sum of the payload sizes, and take relies on that order.
 */
#include "broker/channel/owed_answers.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "foundation/text/json.h"

namespace host {

namespace {

// A member that names one answer among its kind: a string as it stands, a whole number in
// decimal; anything else names none.
std::optional<std::string> idOf(const Json& message, std::string_view key) {
    const Json& member = jsonMember(&message, key);
    if (member.isString()) return std::get<std::string>(member);
    if (member.isNumber()) {
        const double value = std::get<double>(member);
        // Below 2^53 each whole number has its own exact double, so two ids cannot fall together
        // and the cast cannot overflow: 12 gives "12", while 1.5 names none.
        if (std::isfinite(value) && std::floor(value) == value && std::fabs(value) < 9007199254740992.0)
            return std::to_string(static_cast<long long>(value));
    }
    return std::nullopt;
}

// The text as a JSON object; nothing for one that does not parse or is no object.
std::optional<Json> parsedObject(std::string_view text) {
    try {
        Json message = parseControlJson(text);
        if (message.isObject()) return message;
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> owedAnswerKey(std::string_view text) {
    // Most texts are none of these: the type is looked for before anything is parsed.
    static constexpr std::string_view kTypes[] = {"stream.info", "stream.resize.failed", "input.ack", "pong",
                                                  "display.scale.applied", "udp.key", "stream.unavailable"};
    bool candidate = false;
    // A hit anywhere only earns a parse: a stream.stats text whose note says stream.info passes
    // here and is turned away by the exact type checks below.
    for (std::string_view type : kTypes) candidate = candidate || text.find(type) != std::string_view::npos;
    if (!candidate) return std::nullopt;
    const std::optional<Json> parsed = parsedObject(text);
    if (!parsed) return std::nullopt;
    const Json& message = *parsed;
    const std::string type = jsonString(&jsonMember(&message, "type"));
    if (type == "stream.info" || type == "stream.resize.failed") {
        // A resize is answered once, by its description or its failure; the stream's latest
        // description stands beside them.
        const std::optional<std::string> resize = idOf(message, "resizeId");
        // Description and failure share this key without their type, so for r-1 the one kept later
        // replaces the other. An empty id counts as none.
        if (resize && !resize->empty()) return "resize:" + *resize;
        return type;
    }
    if (type == "input.ack") {
        const std::optional<std::string> sample = idOf(message, "sample");
        return sample ? std::optional<std::string>("input.ack:" + *sample) : std::nullopt;
    }
    if (type == "pong") return "pong:" + idOf(message, "id").value_or(std::string());
    if (type == "display.scale.applied" || type == "udp.key" || type == "stream.unavailable") return type;
    return std::nullopt;
}

std::optional<std::string> owedBrokerAnswerKey(std::string_view text) {
    if (text.find("host.session.stopped") == std::string_view::npos && text.find(".result") == std::string_view::npos)
        return std::nullopt;
    const std::optional<Json> parsed = parsedObject(text);
    if (!parsed) return std::nullopt;
    const Json& message = *parsed;
    const std::string type = jsonString(&jsonMember(&message, "type"));
    const char* id = type == "host.session.stopped" ? "stopRequestId"
                     : type == "host.display.result" || type == "host.console.result" ||
                               type == "host.qemu-console.result"
                         ? "operationId"
                         : nullptr;
    if (id == nullptr) return std::nullopt;
    const Json& member = jsonMember(&message, id);
    // Unlike in idOf, a number does not count as an id here.
    if (!member.isString() || std::get<std::string>(member).empty()) return std::nullopt;
    return type + ":" + std::get<std::string>(member);
}

std::optional<std::string> owedTrackAnswerKey(std::string_view text) {
    if (text.find("stream.tracks.") == std::string_view::npos && text.find("pong") == std::string_view::npos)
        return std::nullopt;
    const std::optional<Json> parsed = parsedObject(text);
    if (!parsed) return std::nullopt;
    const Json& message = *parsed;
    const std::string type = jsonString(&jsonMember(&message, "type"));
    if (type == "stream.tracks.info" || type == "stream.tracks.resize.failed" || type == "stream.tracks.resize.restored") {
        const std::optional<std::string> resize = idOf(message, "resizeId");
        // The type stays in the key, so a failure and a restore with the same resizeId are owed
        // side by side.
        return resize && !resize->empty() ? type + ":" + *resize : type;
    }
    if (type == "pong") return "pong:" + idOf(message, "id").value_or(std::string());
    return std::nullopt;
}

void OwedAnswers::keep(std::string key, OutgoingMessage message) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->key == key) {
            bytes_ -= it->message.payload.size();
            entries_.erase(it);
            break;
        }
    }
    bytes_ += message.payload.size();
    const std::int64_t at = message.enqueuedAt;
    // Searching from the back finds the last entry not newer than this one, and base() points just
    // behind it. Equal times keep their order of arrival; with no such entry the place is the
    // front, as when 20 meets 30 and 40.
    auto place = std::find_if(entries_.rbegin(), entries_.rend(),
                              [at](const Entry& e) { return e.message.enqueuedAt <= at; });
    entries_.insert(place.base(), Entry{std::move(key), std::move(message)});
    // The front may be the message just inserted, if it is the oldest. The second size test lets a
    // lone message stay even when it exceeds the byte bound.
    while (entries_.size() > kOwedAnswersMax || (bytes_ > kOwedAnswerBytesMax && entries_.size() > 1)) {
        bytes_ -= entries_.front().message.payload.size();
        entries_.pop_front();
    }
}

std::vector<OutgoingMessage> OwedAnswers::take() {
    std::vector<OutgoingMessage> out;
    out.reserve(entries_.size());
    for (Entry& e : entries_) out.push_back(std::move(e.message));
    clear();
    return out;
}

void OwedAnswers::clear() {
    entries_.clear();
    bytes_ = 0;
}

}  // namespace host
