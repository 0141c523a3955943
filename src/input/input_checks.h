// The member checks every reader of the client's input messages shares.
#pragma once

#include <cmath>
#include <initializer_list>
#include <string_view>

#include "foundation/text/json.h"

namespace host {

// A finite number within 0..1.
inline bool unitNumber(const Json& value, double& out) {
    if (!value.isNumber()) return false;
    const double v = std::get<double>(value);
    if (!std::isfinite(v) || v < 0 || v > 1) return false;
    out = v;
    return true;
}

// An object of type "input" with this "event" and no member outside the list.
inline bool isInputEventWithOnly(const Json& message, std::string_view event,
                                 std::initializer_list<std::string_view> members) {
    if (!message.isObject()) return false;
    for (const auto& [key, value] : std::get<JsonObject>(message)) {
        (void)value;
        bool known = false;
        for (std::string_view m : members) known = known || key == m;
        if (!known) return false;
    }
    return jsonString(&jsonMember(&message, "type")) == "input" && jsonString(&jsonMember(&message, "event")) == event;
}

}  // namespace host
