// libFuzzer target for the client's display scale (JSON): the "display.scale" message the worker
// takes and a session start's "displayScale". A scale read is a whole percent the host offers,
// the same whether read from the message, the start or the number alone.
// Fuzz sources: display_scale.cpp json.cpp text.cpp
// Fuzz sources: dpapi.cpp
// Fuzz options: -max_len=4096
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "display/scale/display_scale.h"
#include "foundation/text/json.h"

namespace {

using namespace host;

void check(const std::optional<std::int32_t>& percent, const Json& value) {
    if (percent != parseDisplayScalePercent(value)) std::abort();
    if (!percent) return;
    if (std::find(std::begin(kDisplayScalePercents), std::end(kDisplayScalePercents), *percent) ==
        std::end(kDisplayScalePercents))
        std::abort();
    if (parseDisplayScalePercent(Json(static_cast<double>(*percent))) != percent) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json message;
    try {
        message = parseControlJson(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::runtime_error&) {
        return 0;
    }
    const std::optional<std::int32_t> asked = parseDisplayScaleMessage(message);
    if (asked && jsonString(&jsonMember(&message, "type")) != "display.scale") std::abort();
    if (asked) check(asked, jsonMember(&message, "scale"));
    const std::optional<std::int32_t> requested = requestedDisplayScale(message);
    if (requested && !offersDisplayScale(message)) std::abort();
    if (requested) check(requested, jsonMember(&message, "displayScale"));
    return 0;
}
