#include "broker/channel/relayed_control.h"

namespace host {

Json parseRelayedControl(std::string_view text) {
    return parseControlJsonKeepingLoneSurrogatesIf(
        text, [](const Json& value) { return jsonString(&jsonMember(&value, "type")) == "input"; });
}

}  // namespace host
