#include "broker/channel/relayed_control.h"

namespace host {

Json parseRelayedControl(std::string_view text) {
    return parseControlJsonAllowingLoneHalves(
               text, [](const Json& value) { return jsonString(&jsonMember(&value, "type")) == "input"; })
        .value;
}

}  // namespace host
