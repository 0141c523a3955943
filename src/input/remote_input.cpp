#include "input/remote_input.h"

namespace host {

bool RemoteInput::inject(const Json&) { return false; }
bool RemoteInput::injectText(const Json&) { return false; }
bool RemoteInput::injectTouch(const Json&) { return false; }

void RemoteInput::releaseAll() {
    {
        std::lock_guard<std::mutex> lock(inputLock);
        releaseKeysAndButtons();
    }
    std::lock_guard<std::mutex> lock(touchLock);
    releaseContacts();
}

void RemoteInput::releaseKeysAndButtons() {}
void RemoteInput::releaseContacts() {}
RemoteInputHeld RemoteInput::heldState() const { return {}; }

bool RemoteInput::hasHeldButtons() {
    std::lock_guard<std::mutex> lock(inputLock);
    return heldState().buttons > 0;
}

std::optional<Json> InputLatencyRecorder::stampReceived(const Json&, std::int64_t) { return std::nullopt; }

std::optional<std::string> InputLatencyRecorder::report(const Json&, bool, std::int64_t, bool) {
    return std::nullopt;
}

bool inputLatencyEligible(const Json& event, bool cursorProtocolOn, bool buttonsHeld) {
    const std::string kind = jsonString(&jsonMember(&event, "event"));
    if (kind == "key") {
        if (!jsonBool(&jsonMember(&event, "down"), false)) return false;
        const double vk = jsonNumber(&jsonMember(&event, "vk"), 0);
        if (!isWholeNumberInRange(vk, 1, 255)) return false;
        const int v = static_cast<int>(vk);
        return !((v >= 16 && v <= 18) || v == 91 || v == 92 || (v >= 160 && v <= 165));
    }
    if (kind == "move") return buttonsHeld || !cursorProtocolOn;
    return kind == "button" || kind == "wheel" || kind == "moveRelative" || kind == "text";
}

}  // namespace host
