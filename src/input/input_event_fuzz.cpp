// libFuzzer target for the client's "input" messages as the worker reads them: after the JSON
// reader, the mouse, key, text and touch checks and the track routing run on the message, with
// an injector that accepts everything. What passes must make records within their ranges.
// Fuzz sources: remote_input.cpp touch_input.cpp track_input.cpp json.cpp text.cpp
// Fuzz sources: dpapi.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "input/remote_input.h"
#include "input/touch_input.h"
#include "input/track_input.h"

namespace {

using namespace host;

const InputRect kScreen{0, 0, 3840, 1080};

void checkRecord(const InputRecord& r) {
    if (r.type == kInputMouse && (r.dwFlags & kMouseAbsolute) && (r.dx < 0 || r.dx > 65535 || r.dy < 0 || r.dy > 65535)) {
        std::abort();
    }
    if (r.type == kInputMouse && !(r.dwFlags & kMouseAbsolute) && (r.dwFlags & kMouseMove) &&
        (r.dx < -16384 || r.dx > 16384 || r.dy < -16384 || r.dy > 16384)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json message;
    try {
        message = parseControlJson(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (...) {
        return 0;
    }
    InputInjector injector = [](const InputRecord& r) {
        checkRecord(r);
        return 1u;
    };
    TouchInjectionBackend touch{[] { return true; },
                                [](const std::vector<TouchRecord>& records) {
                                    if (records.empty() || records.size() > 10) std::abort();
                                    for (const TouchRecord& t : records)
                                        if (t.pointerId > 9 || t.x < 0 || t.x >= 1920 || t.y < 0 || t.y >= 1080) std::abort();
                                    return 0u;
                                }};
    RemoteInput input(injector, false, [] { return kScreen; }, touch, [](std::uint32_t vk) { return vk == 37 ? 0xE04Bu : 0x1Eu; });
    input.setInputRegion({0, 0, 1920, 1080});
    input.inject(message);
    input.injectText(message);
    input.injectTouch(message);
    if (const auto text = parseTextEvent(message)) {
        if (text->empty() || text->size() > 256) std::abort();
    }

    TrackInputPlan plan;
    plan.sessionId = "s";
    plan.topologyEpoch = 1;
    plan.tracks = {{0, 1, {0, 0, 1920, 1080}}, {1, 1, {1920, 0, 3840, 1080}}};
    plan.desktop = kScreen;
    TrackSourceInput tracks(plan, true);
    tracks.activate();
    tracks.forwardInput(message, [&](const Json& rewritten) {
        const Json& x = jsonMember(&rewritten, "x");
        if (x.isNumber() && (std::get<double>(x) < 0 || std::get<double>(x) > 1)) std::abort();
        input.inject(rewritten);
    });
    input.releaseAll();
    return 0;
}
