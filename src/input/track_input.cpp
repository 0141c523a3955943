#include "input/track_input.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "input/remote_input.h"

namespace host {

namespace {

bool isText(const Json& message, std::string_view key, std::string_view value) {
    const Json& member = jsonMember(&message, key);
    return member.isString() && std::get<std::string>(member) == value;
}

bool integral(const Json& value, double minimum, double maximum) {
    return value.isNumber() && isWholeNumberInRange(std::get<double>(value), minimum, maximum);
}

bool exactMembers(const Json& message, std::initializer_list<std::string_view> extra) {
    static constexpr std::string_view kBase[] = {"type", "sessionId", "topologyEpoch", "event"};
    const auto& members = std::get<JsonObject>(message);
    if (members.size() != 4 + extra.size()) return false;
    for (std::string_view key : kBase)
        if (!members.count(std::string(key))) return false;
    for (std::string_view key : extra)
        if (!members.count(std::string(key))) return false;
    return true;
}

bool validButton(const Json& message) {
    return jsonMember(&message, "down").isBool() &&
           mouseButtonFlags(jsonString(&jsonMember(&message, "button")), false).has_value() &&
           jsonMember(&message, "button").isString();
}

}  // namespace

bool sessionStartUsesRelativeMouseTracks(const Json& m) {
    return isText(m, "type", "session.start") && isText(m, "mode", "stream") && isText(m, "mediaProtocol", "tracks-v1") &&
           isText(m, "relativeMouseProtocol", "relative-mouse-v1") &&
           isText(m, "relativeMouseTracksProtocol", "relative-mouse-tracks-v1");
}

TrackSourceInput::TrackSourceInput(TrackInputPlan plan, bool relativeMouse)
    : plan_(std::move(plan)), relativeMouse_(relativeMouse) {}

void TrackSourceInput::activate() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!finished_) active_ = true;
}

void TrackSourceInput::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    active_ = false;
}

InputRect TrackSourceInput::updateTrackRect(std::uint8_t id, const InputRect& rect) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& t : plan_.tracks) {
        if (t.id == id) t.rect = rect;
    }
    if (plan_.tracks.empty()) return plan_.desktop;
    InputRect all = plan_.tracks.front().rect;
    for (const auto& t : plan_.tracks) {
        all.left = std::min(all.left, t.rect.left);
        all.top = std::min(all.top, t.rect.top);
        all.right = std::max(all.right, t.rect.right);
        all.bottom = std::max(all.bottom, t.rect.bottom);
    }
    plan_.desktop = all;
    return all;
}

bool TrackSourceInput::forwardInput(const Json& message, const std::function<void(const Json&)>& callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_ || !active_ || !callback || !message.isObject()) return false;
    if (!isText(message, "type", "input")) return false;
    if (jsonString(&jsonMember(&message, "sessionId")) != plan_.sessionId) return false;
    const Json& topology = jsonMember(&message, "topologyEpoch");
    const double epoch = topology.isNumber() ? std::get<double>(topology) : 0;
    if (epoch != static_cast<double>(plan_.topologyEpoch)) return false;

    const std::string event = jsonString(&jsonMember(&message, "event"));
    const bool hasTrack = std::get<JsonObject>(message).count("track") != 0;
    if (event == "key") {
        if (!integral(jsonMember(&message, "vk"), 1, 255) || !integral(jsonMember(&message, "scan"), 0, 65535) ||
            !jsonMember(&message, "down").isBool() || !jsonMember(&message, "extended").isBool() ||
            !exactMembers(message, {"vk", "scan", "down", "extended"})) {
            return false;
        }
        callback(message);
        return true;
    }
    if (relativeMouse_ && (event == "moveRelative" || ((event == "button" || event == "wheel") && !hasTrack))) {
        bool ok = false;
        if (event == "moveRelative") {
            const Json& dx = jsonMember(&message, "dx");
            const Json& dy = jsonMember(&message, "dy");
            ok = integral(dx, -16384, 16384) && integral(dy, -16384, 16384) &&
                 !(std::get<double>(dx) == 0 && std::get<double>(dy) == 0) && exactMembers(message, {"dx", "dy"});
        } else if (event == "button") {
            ok = validButton(message) && exactMembers(message, {"button", "down"});
        } else {
            ok = integral(jsonMember(&message, "delta"), -12000, 12000) && exactMembers(message, {"delta"});
        }
        if (!ok) return false;
        callback(message);
        return true;
    }
    if (event != "move" && event != "button" && event != "wheel") return false;

    const std::string trackId = jsonString(&jsonMember(&message, "track"));
    const TrackInputPlan::Track* track = nullptr;
    for (const auto& t : plan_.tracks) {
        if (std::to_string(t.id) == trackId) {
            track = &t;
            break;
        }
    }
    if (!track) return false;
    const Json& xm = jsonMember(&message, "x");
    const Json& ym = jsonMember(&message, "y");
    const Json& em = jsonMember(&message, "epoch");
    const double x = xm.isNumber() ? std::get<double>(xm) : -1;
    const double y = ym.isNumber() ? std::get<double>(ym) : -1;
    const double trackEpoch = em.isNumber() ? std::get<double>(em) : 0;
    if (trackEpoch != static_cast<double>(track->epoch) || !std::isfinite(x) || !std::isfinite(y) || x < 0 || x > 1 ||
        y < 0 || y > 1) {
        return false;
    }
    if (event == "button" && !validButton(message)) return false;
    if (event == "wheel" && !integral(jsonMember(&message, "delta"), -12000, 12000)) return false;
    const InputRect& d = plan_.desktop;
    const InputRect& t = track->rect;
    if (d.width() < 2 || d.height() < 2) return false;
    const double xr = (static_cast<double>(t.width() - 1) * x + static_cast<double>(t.left) - d.left) /
                      static_cast<double>(d.width() - 1);
    const double yr = (static_cast<double>(t.height() - 1) * y + static_cast<double>(t.top) - d.top) /
                      static_cast<double>(d.height() - 1);
    bool members = false;
    if (event == "move") {
        members = exactMembers(message, {"track", "epoch", "x", "y"});
    } else if (event == "button") {
        members = exactMembers(message, {"track", "epoch", "x", "y", "button", "down"});
    } else {
        members = exactMembers(message, {"track", "epoch", "x", "y", "delta"});
    }
    if (!members) return false;
    Json copy = message;
    setJsonNumber(copy, "x", xr);
    setJsonNumber(copy, "y", yr);
    callback(copy);
    return true;
}

}  // namespace host
