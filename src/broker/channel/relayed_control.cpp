#include "broker/channel/relayed_control.h"

#include <exception>

namespace host {

Json parseRelayedControl(std::string_view text) {
    std::exception_ptr strict;
    try {
        return parseControlJson(text);
    } catch (const std::exception&) {
        strict = std::current_exception();
    }
    Json kept;
    try {
        kept = parseControlJsonKeepingLoneSurrogates(text);
    } catch (const std::exception&) {
        std::rethrow_exception(strict);
    }
    if (jsonString(&jsonMember(&kept, "type")) != "input") std::rethrow_exception(strict);
    return kept;
}

}  // namespace host
