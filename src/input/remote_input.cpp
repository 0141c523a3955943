/*
 * Turns the client's JSON input events into input records, hands them to an injector function and
 * remembers what that function has pressed. The held state changes only after the injector answers
 * 1. A failed release of something held, or a button-up that cannot be parsed, marks a release as
 * owed. Until that release succeeds a gate turns further events away; the gate itself retries it,
 * and so does the release thread where one runs. Held keys, buttons, the region and the owed flag
 * share inputLock, while touch frames go to their own object after that lock is dropped.
 */
#include "input/remote_input.h"

#include <cmath>

#include "foundation/text/text.h"
#include "input/input_checks.h"
#include "input/touch_input.h"
#include "foundation/platform/thread_start.h"

namespace host {

namespace {

constexpr std::uint16_t kVkKana = 0x15;
constexpr std::uint16_t kVkHanja = 0x19;
constexpr std::uint16_t kVkDelete = 0x2E;

bool integral(const Json& value, double minimum, double maximum, double& out) {
    if (!value.isNumber()) return false;
    const double v = std::get<double>(value);
    if (!isWholeNumberInRange(v, minimum, maximum)) return false;
    out = v;
    return true;
}

// Positions are divided by width - 1 and height - 1, so a side of 1 would divide by zero. An empty
// rectangle, such as a region nobody has set, is refused by the same test.
bool atLeastTwoByTwo(const InputRect& r) { return r.width() >= 2 && r.height() >= 2; }

// Three forms come out of this. A scan code from the client goes alone with the scan-code flag and
// wVk 0; one mapped from the layout goes beside its vk without the flag; with no scan code the vk
// stands alone. Vk 65 with client scan 30 gives wVk 0, wScan 30; mapped, it gives wVk 65, wScan
// 0x1E.
InputRecord keyRecord(std::uint16_t vk, const HeldKey& key, bool down) {
    InputRecord record;
    record.type = kInputKeyboard;
    record.wVk = (key.scan == 0 || key.mapped) ? vk : 0;
    record.wScan = key.scan;
    if (key.scan != 0 && !key.mapped) record.dwFlags |= kKeyScanCode;
    if (!down) record.dwFlags |= kKeyUp;
    if (key.extended) record.dwFlags |= kKeyExtended;
    return record;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::int32_t>> mouseButtonFlags(std::string_view name, bool down) {
    if (name == "left") return std::pair<std::uint32_t, std::int32_t>{down ? 0x0002u : 0x0004u, 0};
    if (name == "right") return std::pair<std::uint32_t, std::int32_t>{down ? 0x0008u : 0x0010u, 0};
    if (name == "middle") return std::pair<std::uint32_t, std::int32_t>{down ? 0x0020u : 0x0040u, 0};
    if (name == "x1") return std::pair<std::uint32_t, std::int32_t>{down ? 0x0080u : 0x0100u, 1};
    if (name == "x2") return std::pair<std::uint32_t, std::int32_t>{down ? 0x0080u : 0x0100u, 2};
    return std::nullopt;
}

std::optional<MouseEvent> parseMouseEvent(const Json& message, const InputRect& region,
                                          const std::function<InputRect()>& bounds) {
    if (!message.isObject()) return std::nullopt;
    const std::string event = jsonString(&jsonMember(&message, "event"));
    MouseEvent out;
    out.record.type = kInputMouse;
    if (event == "moveRelative") {
        double dx = 0, dy = 0;
        if (!integral(jsonMember(&message, "dx"), -16384, 16384, dx) ||
            !integral(jsonMember(&message, "dy"), -16384, 16384, dy) || (dx == 0 && dy == 0)) {
            return std::nullopt;
        }
        // Relative movement and a position exclude each other, so a message carrying both is
        // refused rather than half obeyed.
        if (jsonHasMember(message, "x") || jsonHasMember(message, "y")) return std::nullopt;
        if (!atLeastTwoByTwo(region)) return std::nullopt;
        out.record.dx = static_cast<std::int32_t>(dx);
        out.record.dy = static_cast<std::int32_t>(dy);
        out.record.dwFlags = kMouseMove;
        return out;
    }
    if (event == "wheel") {
        double delta = 0;
        if (!integral(jsonMember(&message, "delta"), -12000, 12000, delta)) return std::nullopt;
        out.record.dwFlags = kMouseWheel;
        out.record.mouseData = static_cast<std::int32_t>(delta);
    } else if (event == "button") {
        const Json& down = jsonMember(&message, "down");
        if (!down.isBool()) return std::nullopt;
        const std::string name = jsonString(&jsonMember(&message, "button"));
        const auto flags = mouseButtonFlags(name, std::get<bool>(down));
        if (!flags) return std::nullopt;
        out.record.dwFlags = flags->first;
        out.record.mouseData = flags->second;
        out.button = name;
        out.down = std::get<bool>(down);
    } else if (event != "move") {
        return std::nullopt;
    }

    const bool hasX = jsonHasMember(message, "x");
    const bool hasY = jsonHasMember(message, "y");
    // A button or wheel event without a position acts where the pointer already is. With just one
    // coordinate the event goes on to the checks below and is refused there.
    if (!hasX && !hasY) {
        if (event == "move") return std::nullopt;
        return out;
    }
    double x = 0, y = 0;
    if (!unitNumber(jsonMember(&message, "x"), x) || !unitNumber(jsonMember(&message, "y"), y) || !bounds) {
        return std::nullopt;
    }
    InputRect v;
    try {
        v = bounds();
    } catch (...) {
        return std::nullopt;
    }
    const InputRect& r = region;
    if (!atLeastTwoByTwo(v) || !atLeastTwoByTwo(r)) return std::nullopt;
    // The region must lie inside the virtual screen, otherwise the scaled values could leave
    // 0..65535.
    if (r.left < v.left || r.top < v.top || r.right > v.right || r.bottom > v.bottom) return std::nullopt;
    // Scaling by width - 1 makes x = 1 land on the region's last pixel column. With a screen 3840
    // wide and a region from 1920 to 3840, x = 0 gives 1920 * 65535 / 3839 = 32776.04, cut to
    // 32776. The arithmetic is in double, and the cast drops the fraction.
    const double dx = (static_cast<double>(r.width() - 1) * x + static_cast<double>(r.left) - v.left) * 65535.0 /
                      static_cast<double>(v.width() - 1);
    const double dy = (static_cast<double>(r.height() - 1) * y + static_cast<double>(r.top) - v.top) * 65535.0 /
                      static_cast<double>(v.height() - 1);
    out.record.dx = static_cast<std::int32_t>(dx);
    out.record.dy = static_cast<std::int32_t>(dy);
    out.record.dwFlags |= kMouseMove | kMouseAbsolute | kMouseVirtualDesk;
    return out;
}

std::optional<std::u16string> parseTextEvent(const Json& message) {
    if (!isInputEventWithOnly(message, "text", {"type", "event", "text", "sessionId"})) return std::nullopt;
    const Json& text = jsonMember(&message, "text");
    if (!text.isString()) return std::nullopt;
    const std::string& utf8 = std::get<std::string>(text);
    // A UTF-16 code unit comes from at most 3 bytes of UTF-8, so text over 3 * 256 = 768 bytes
    // could not pass the later limit of 256 units. Checking first avoids converting it.
    if (utf8.empty() || utf8.size() > 768) return std::nullopt;
    std::u16string wide;
    try {
        wide = toWide(utf8);
    } catch (...) {
        return std::nullopt;
    }
    if (wide.empty() || wide.size() > 256) return std::nullopt;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const char16_t c = wide[i];
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
        // A high surrogate must be followed directly by a low one, and the pair is then skipped as
        // a whole. A low surrogate met by the loop itself therefore has no partner.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= wide.size() || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF) return std::nullopt;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
    }
    return wide;
}

std::vector<InputRecord> unicodeKeyEvents(const std::u16string& text) {
    std::vector<InputRecord> records;
    records.reserve(text.size() * 2);
    for (char16_t c : text) {
        InputRecord down;
        down.type = kInputKeyboard;
        down.wScan = c;
        down.dwFlags = kKeyUnicode;
        records.push_back(down);
        down.dwFlags = kKeyUnicode | kKeyUp;
        records.push_back(down);
    }
    return records;
}

RemoteInput::RemoteInput() = default;

RemoteInput::RemoteInput(InputInjector injector, bool startReleaseThread, std::function<InputRect()> bounds,
                         TouchInjectionBackend touch, std::function<std::uint32_t(std::uint32_t)> mapVirtualKey)
    : injector_(std::move(injector)), bounds_(std::move(bounds)), mapVirtualKey_(std::move(mapVirtualKey)) {
    // The touch object gets the member bounds_, because the parameter has already been moved from.
    // The thread starts last, when everything it uses has been constructed.
    touch_ = std::make_unique<TouchInjector>(std::move(touch), bounds_, startReleaseThread);
    if (startReleaseThread) releaseThread_ = startThread(ThreadRole::inputRelease, [this] { releaseThreadBody(); });
}

RemoteInput::RemoteInput(const InputAccess& access, bool startReleaseThread)
    : RemoteInput(access.sendInput, startReleaseThread, access.virtualScreen, access.touch, access.mapVirtualKey) {}

std::shared_ptr<RemoteInput> makeWorkerRemoteInput() {
    return std::make_shared<RemoteInput>(platformInputAccess(), true);
}

RemoteInput::~RemoteInput() {
    {
        // Setting stop_ under the lock keeps the release thread from missing the wake between
        // testing the flag and starting to wait. The held sets are cleared after the join, since
        // that thread walks them.
        std::lock_guard<std::mutex> lock(inputLock);
        stop_ = true;
    }
    wake_.notify_all();
    if (releaseThread_.joinable()) releaseThread_.join();
    heldKeys_.clear();
    heldButtons_.clear();
    touch_.reset();
}

// Caller holds inputLock. The release itself is left to the gate or to the release thread, which
// this wakes.
void RemoteInput::owe() {
    releasePending_ = true;
    wake_.notify_all();
}

bool RemoteInput::passReleaseGate() {
    if (releasePending_) releaseKeysAndButtons();
    return !releasePending_;
}

// The lock covers the gate and the injection together, so no other event slips in between. The
// mutex is not recursive: what runs below must not lock it again.
bool RemoteInput::inject(const Json& message) {
    if (!injector_) return false;
    std::lock_guard<std::mutex> lock(inputLock);
    if (!passReleaseGate()) return false;
    if (jsonString(&jsonMember(&message, "event")) == "key") return injectKey(message);
    return injectMouse(message);
}

bool RemoteInput::injectKey(const Json& message) {
    // The starting values decide what a missing member means: vk -1 fails the range check, scan 0
    // asks for the layout's code, and an absent "down" counts as a key-up.
    double vkNumber = -1;
    double scanNumber = 0;
    const Json& vkMember = jsonMember(&message, "vk");
    const Json& scanMember = jsonMember(&message, "scan");
    if (vkMember.isNumber()) vkNumber = std::get<double>(vkMember);
    if (scanMember.isNumber()) scanNumber = std::get<double>(scanMember);
    if (!isWholeNumberInRange(vkNumber, 1, 255) || !isWholeNumberInRange(scanNumber, 0, 65535)) return false;
    const auto vk = static_cast<std::uint16_t>(vkNumber);
    const bool down = jsonBool(&jsonMember(&message, "down"), false);

    HeldKey key;
    if (vk != kVkKana && vk != kVkHanja) {
        key.scan = static_cast<std::uint16_t>(scanNumber);
        key.extended = jsonBool(&jsonMember(&message, "extended"), false);
        if (key.scan == 0 && mapVirtualKey_) {
            const std::uint32_t u = mapVirtualKey_(vk);
            const std::uint32_t high = u >> 8;
            // The low byte is the scan code and the high byte its prefix: 0xE04B becomes scan
            // 0x4B, extended. Another prefix cannot be expressed by the extended flag, so such a
            // key keeps scan 0 and goes by vk alone.
            if ((u & 0xFF) != 0 && (high == 0 || high == 0xE0)) {
                key.scan = static_cast<std::uint16_t>(u & 0xFF);
                key.mapped = true;
                // Insert, Delete, the arrows and their neighbours share scan codes with the
                // numeric keypad. They are marked extended even when the layout reports no prefix.
                key.extended = key.extended || high == 0xE0 || vk == 0x2D || vk == 0x2E || (vk >= 0x21 && vk <= 0x28);
            }
        }
    }
    const auto held = heldKeys_.find(vk);
    // A held key keeps the form of its key-down for repeats and for the key-up, whatever this
    // message says. Otherwise the up could name another key and leave the first one pressed.
    if (held != heldKeys_.end()) key = held->second;

    if (vk == kVkDelete && down) {
        auto isHeld = [this](std::initializer_list<std::uint16_t> keys) {
            for (std::uint16_t k : keys)
                if (heldKeys_.count(k)) return true;
            return false;
        };
        // Control and Alt each count in the generic, left or right form, as held through this
        // object. Only the key-down of Delete is refused, and nothing is recorded as held for it.
        if (isHeld({0x11, 0xA2, 0xA3}) && isHeld({0x12, 0xA4, 0xA5})) return false;
    }

    if (injector_(keyRecord(vk, key, down)) == 1) {
        if (down) {
            heldKeys_[vk] = key;
        } else {
            heldKeys_.erase(vk);
        }
        return true;
    }
    // A failed key-up of a key that is not held owes nothing. The iterator is still valid, because
    // the map is changed only on the success path above.
    if (!down && held != heldKeys_.end()) owe();
    return false;
}

bool RemoteInput::injectMouse(const Json& message) {
    const std::optional<MouseEvent> event = parseMouseEvent(message, region_, bounds_);
    if (!event) {
        // A button-up that cannot be parsed must still not leave its button pressed.
        if (jsonString(&jsonMember(&message, "event")) == "button") {
            const std::string name = jsonString(&jsonMember(&message, "button"));
            const Json& down = jsonMember(&message, "down");
            // The name, an explicit false and the held set are all checked, so a malformed message
            // cannot cause a release of a button that is not down.
            if (mouseButtonFlags(name, false) && down.isBool() && !std::get<bool>(down) && heldButtons_.count(name)) {
                owe();
            }
        }
        return false;
    }
    if (injector_(event->record) == 1) {
        if (!event->button.empty()) {
            if (event->down) {
                heldButtons_.insert(event->button);
            } else {
                heldButtons_.erase(event->button);
            }
        }
        return true;
    }
    if (!event->button.empty() && !event->down && heldButtons_.count(event->button)) owe();
    return false;
}

bool RemoteInput::injectText(const Json& message) {
    const std::optional<std::u16string> text = parseTextEvent(message);
    if (!text || !injector_) return false;
    std::lock_guard<std::mutex> lock(inputLock);
    if (!passReleaseGate()) return false;
    // The lock is kept for the whole text, so other events cannot land between its characters. A
    // failure stops at that record; characters already typed stay typed, although the answer is
    // false.
    for (const InputRecord& record : unicodeKeyEvents(*text)) {
        const bool up = (record.dwFlags & kKeyUp) != 0;
        if (injector_(record) != 1) {
            if (up) owe();
            return false;
        }
        if (up) {
            heldUnicode_.reset();
        } else {
            heldUnicode_ = static_cast<char16_t>(record.wScan);
        }
    }
    return true;
}

bool RemoteInput::injectTouch(const Json& message) {
    const auto contacts = parseTouchEvent(message);
    if (!contacts || !touch_) return false;
    InputRect region;
    {
        std::lock_guard<std::mutex> lock(inputLock);
        if (!passReleaseGate()) return false;
        // The region is copied so that inputLock is free before the touch object takes its own
        // lock.
        region = region_;
    }
    return touch_->apply(*contacts, region, touch_->now());
}

void RemoteInput::releaseAll() {
    {
        std::lock_guard<std::mutex> lock(inputLock);
        releaseKeysAndButtons();
    }
    if (touch_) touch_->releaseAll();
}

void RemoteInput::releaseKeysAndButtons() {
    if (!injector_) return;
    // A key whose release fails stays in the map and the loop moves on, so one failure does not
    // keep the others pressed.
    for (auto it = heldKeys_.begin(); it != heldKeys_.end();) {
        if (injector_(keyRecord(it->first, it->second, false)) == 1) {
            it = heldKeys_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = heldButtons_.begin(); it != heldButtons_.end();) {
        // Names enter the set only through parseMouseEvent, which refuses unknown ones, so flags
        // has a value here.
        const auto flags = mouseButtonFlags(*it, false);
        InputRecord record;
        record.type = kInputMouse;
        record.dwFlags = flags->first;
        record.mouseData = flags->second;
        if (injector_(record) == 1) {
            it = heldButtons_.erase(it);
        } else {
            ++it;
        }
    }
    if (heldUnicode_) {
        InputRecord record;
        record.type = kInputKeyboard;
        record.wScan = *heldUnicode_;
        record.dwFlags = kKeyUnicode | kKeyUp;
        if (injector_(record) == 1) heldUnicode_.reset();
    }
    // Recomputed from what is left: any failure keeps the gate closed, and complete success opens
    // it.
    releasePending_ = !heldKeys_.empty() || !heldButtons_.empty() || heldUnicode_.has_value();
    wake_.notify_all();
}

RemoteInputHeld RemoteInput::heldState() const {
    RemoteInputHeld held;
    held.keys = heldKeys_.size();
    held.buttons = heldButtons_.size();
    held.pending = releasePending_;
    // Differs from pending: a key the user is simply holding down is still held, but no release is
    // owed for it.
    held.stillHeld = !heldKeys_.empty() || !heldButtons_.empty() || heldUnicode_.has_value();
    return held;
}

void RemoteInput::setInputRegion(const InputRect& region) {
    std::lock_guard<std::mutex> lock(inputLock);
    region_ = region;
}

bool RemoteInput::hasHeldButtons() {
    std::lock_guard<std::mutex> lock(inputLock);
    return heldState().buttons > 0;
}

void RemoteInput::releaseThreadBody() {
    std::unique_lock<std::mutex> lock(inputLock);
    while (!stop_) {
        if (!releasePending_) {
            wake_.wait(lock);
            continue;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(25);
        // The predicate looks at stop_ alone, so a notification from owe() does not shorten the 25
        // ms pause, while shutdown ends it at once. An event may have made the release during the
        // pause, hence the second look at the flag.
        if (wake_.wait_until(lock, until, [this] { return stop_; })) break;
        if (releasePending_) releaseKeysAndButtons();
    }
}

InputWake::InputWake() : handle_(createInputWakeHandle()) {}

InputWake::~InputWake() { closeInputWakeHandle(handle_); }

void InputWake::set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
    }
    // Only the first set() after a rearm signals the handle: three in a row cost one signal,
    // though each one notifies the condition variable.
    if (!signalled_.exchange(true, std::memory_order_acq_rel)) signalInputWakeHandle(handle_);
    cv_.notify_all();
}

bool InputWake::waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [this] { return set_; })) return false;
    set_ = false;
    // Reset comes before rearm. The other way round, a set() between the two could signal, lose
    // that signal to the reset and leave signalled_ true, so that later calls would not signal
    // either.
    resetInputWakeHandle(handle_);
    rearm();
    return true;
}

bool InputWake::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The handle is reset even when the flag is clear, which drops a signal left over from a wake
    // already taken.
    resetInputWakeHandle(handle_);
    rearm();
    return std::exchange(set_, false);
}

}  // namespace host
