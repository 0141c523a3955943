#include "input/touch_input.h"

#include "input/input_checks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "foundation/platform/thread_start.h"

namespace host {

namespace {

constexpr std::uint32_t kErrorNotReady = 21;

std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleepUntilSteady(std::int64_t untilNs) {
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(untilNs)));
}

// Round half away from zero.
std::int64_t roundAway(double v) { return static_cast<std::int64_t>(std::round(v)); }

InputRect placeContact(std::int32_t px, std::int32_t py, std::int64_t d, std::int64_t e, const InputRect& region) {
    InputRect r;
    r.left = static_cast<std::int32_t>(std::max<std::int64_t>(region.left, px - d));
    r.top = static_cast<std::int32_t>(std::max<std::int64_t>(region.top, py - e));
    r.right = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{px} + 1 + d, region.right));
    r.bottom = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{py} + 1 + e, region.bottom));
    return r;
}

}  // namespace

std::optional<std::vector<TouchContactInput>> parseTouchEvent(const Json& message) {
    if (!isInputEventWithOnly(message, "touch", {"type", "event", "contacts", "sessionId"})) return std::nullopt;
    const Json& contacts = jsonMember(&message, "contacts");
    if (!contacts.isArray()) return std::nullopt;
    const auto& list = std::get<JsonArray>(contacts);
    if (list.empty() || list.size() > TouchInjector::kSlots) return std::nullopt;
    std::vector<TouchContactInput> out;
    std::set<std::int32_t> ids;
    for (const Json& item : list) {
        if (!item.isObject()) return std::nullopt;
        for (const auto& [key, value] : std::get<JsonObject>(item)) {
            (void)value;
            if (key != "id" && key != "phase" && key != "x" && key != "y" && key != "pressure" && key != "w" &&
                key != "h") {
                return std::nullopt;
            }
        }
        TouchContactInput contact;
        const Json& id = jsonMember(&item, "id");
        if (!id.isNumber() || !isWholeNumberInRange(std::get<double>(id), 0, 2147483647)) return std::nullopt;
        contact.id = static_cast<std::int32_t>(std::get<double>(id));
        if (!ids.insert(contact.id).second) return std::nullopt;
        const Json& phase = jsonMember(&item, "phase");
        if (!phase.isString()) return std::nullopt;
        const std::string& p = std::get<std::string>(phase);
        if (p == "down") {
            contact.phase = TouchPhase::down;
        } else if (p == "move") {
            contact.phase = TouchPhase::move;
        } else if (p == "up") {
            contact.phase = TouchPhase::up;
        } else if (p == "cancel") {
            contact.phase = TouchPhase::cancel;
        } else {
            return std::nullopt;
        }
        if (!unitNumber(jsonMember(&item, "x"), contact.x) || !unitNumber(jsonMember(&item, "y"), contact.y)) {
            return std::nullopt;
        }
        const auto& members = std::get<JsonObject>(item);
        if (members.count("pressure")) {
            double pressure = 0;
            if (!unitNumber(jsonMember(&item, "pressure"), pressure)) return std::nullopt;
            contact.pressure = pressure;
        }
        const bool hasW = members.count("w") != 0;
        const bool hasH = members.count("h") != 0;
        if (hasW != hasH) return std::nullopt;
        if (hasW) {
            double w = 0, h = 0;
            if (!unitNumber(jsonMember(&item, "w"), w) || !unitNumber(jsonMember(&item, "h"), h) || w <= 0 || h <= 0) {
                return std::nullopt;
            }
            contact.w = w;
            contact.h = h;
        }
        out.push_back(contact);
    }
    return out;
}

bool TouchContact::update(const TouchContactInput& input, std::int32_t px, std::int32_t py, const InputRect& region) {
    const bool changed = px != x || py != y;
    x = px;
    y = py;
    if (input.pressure) pressure = static_cast<std::uint32_t>(roundAway(*input.pressure * 1024));
    if (input.w && input.h) {
        std::int64_t d = roundAway(static_cast<double>(region.width()) * *input.w * 0.5);
        std::int64_t e = roundAway(static_cast<double>(region.height()) * *input.h * 0.5);
        if (d < 2) d = 1;
        if (e < 2) e = 1;
        contact = placeContact(px, py, d, e, region);
    } else if (contact) {
        std::int64_t d = contact->width() / 2;
        std::int64_t e = contact->height() / 2;
        if (d < 2) d = 1;
        if (e < 2) e = 1;
        contact = placeContact(px, py, d, e, region);
    }
    return changed;
}

TouchInjector::TouchInjector(TouchInjectionBackend backend, std::function<InputRect()> bounds, bool keepAlive,
                             Clock clock, Sleep sleep)
    : backend_(std::move(backend)),
      bounds_(std::move(bounds)),
      keepAliveEnabled_(keepAlive),
      clock_(clock ? std::move(clock) : Clock(steadyNow)),
      sleep_(sleep ? std::move(sleep) : Sleep(sleepUntilSteady)) {}

TouchInjector::~TouchInjector() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop_ = true;
        releaseContacts();
    }
    wake_.notify_all();
    if (keepAlive_.joinable()) keepAlive_.join();
}

bool TouchInjector::regionInsideBounds(const InputRect& region) const {
    if (region.width() < 2 || region.height() < 2 || !bounds_) return false;
    try {
        const InputRect b = bounds_();
        return region.left >= b.left && region.top >= b.top && region.right <= b.right && region.bottom <= b.bottom;
    } catch (...) {
        return false;
    }
}

std::vector<TouchRecord> TouchInjector::pointerContacts(const std::array<std::uint32_t, kSlots>& flags) const {
    std::vector<TouchRecord> records;
    for (std::size_t i = 0; i < kSlots; ++i) {
        const TouchContact& slot = slots_[i];
        if (!slot.active) continue;
        TouchRecord record;
        record.pointerId = static_cast<std::uint32_t>(i);
        record.pointerFlags = flags[i] != 0 ? flags[i] : kPointerUpdate;
        record.x = slot.x;
        record.y = slot.y;
        if (slot.pressure) {
            record.touchMask |= kTouchMaskPressure;
            record.pressure = std::min<std::uint32_t>(*slot.pressure, 1024);
        }
        if (slot.contact) {
            record.touchMask |= kTouchMaskContactArea;
            record.contact = *slot.contact;
        }
        records.push_back(record);
    }
    return records;
}

bool TouchInjector::inject(const std::vector<TouchRecord>& records) {
    if (records.empty()) return true;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::uint32_t result = backend_.inject(records);
        if (result == 0) {
            lastInjectNs_ = clock_();
            return true;
        }
        if (result != kErrorNotReady) break;
        if (attempt < 3) sleep_(clock_() + 1'000'000);
    }
    releaseContacts();
    return false;
}

void TouchInjector::releaseContacts() {
    const bool anyActive = std::any_of(slots_.begin(), slots_.end(), [](const TouchContact& c) { return c.active; });
    if (anyActive && backend_.initialise && backend_.inject && initialised_) {
        std::array<std::uint32_t, kSlots> flags{};
        flags.fill(kPointerCanceled);
        const std::vector<TouchRecord> records = pointerContacts(flags);
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (backend_.inject(records) != kErrorNotReady) break;
            if (attempt < 3) sleep_(clock_() + 1'000'000);
        }
    }
    slots_.fill(TouchContact{});
    wake_.notify_all();
}

void TouchInjector::releaseAll() {
    std::lock_guard<std::mutex> lock(mutex);
    releaseContacts();
}

std::size_t TouchInjector::activeCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(slots_.begin(), slots_.end(), [](const TouchContact& c) { return c.active; }));
}

bool TouchInjector::apply(const std::vector<TouchContactInput>& contacts, const InputRect& region, std::int64_t nowNs) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stop_ || !backend_.initialise || !backend_.inject || contacts.empty() || contacts.size() > kSlots ||
        !regionInsideBounds(region)) {
        return false;
    }
    struct Placed {
        const TouchContactInput* input;
        std::size_t slot;
        std::int32_t px;
        std::int32_t py;
    };
    std::vector<Placed> moves, ends, downs;
    for (const TouchContactInput& contact : contacts) {
        std::size_t slot = kSlots;
        for (std::size_t i = 0; i < kSlots; ++i) {
            if (slots_[i].active && slots_[i].clientId == contact.id) {
                slot = i;
                break;
            }
        }
        if (contact.phase != TouchPhase::down && slot == kSlots) continue;
        if (contact.phase == TouchPhase::down && slot != kSlots) return false;
        if (region.width() < 2 || region.height() < 2 || !std::isfinite(contact.x) || !std::isfinite(contact.y) ||
            contact.x < 0 || contact.x > 1 || contact.y < 0 || contact.y > 1) {
            return false;
        }
        const auto px = static_cast<std::int32_t>(region.left + roundAway(static_cast<double>(region.width() - 1) * contact.x));
        const auto py = static_cast<std::int32_t>(region.top + roundAway(static_cast<double>(region.height() - 1) * contact.y));
        const Placed placed{&contact, slot, px, py};
        if (contact.phase == TouchPhase::move) {
            moves.push_back(placed);
        } else if (contact.phase == TouchPhase::down) {
            downs.push_back(placed);
        } else {
            ends.push_back(placed);
        }
    }
    const auto active =
        static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const TouchContact& c) { return c.active; }));
    if (active + downs.size() - ends.size() > kSlots) return false;
    if (moves.empty() && ends.empty() && downs.empty()) return true;
    if (!initialised_) {
        if (!backend_.initialise()) return false;
        initialised_ = true;
    }
    lastInputNs_ = nowNs;

    bool moved = !moves.empty();
    for (const Placed& m : moves) slots_[m.slot].update(*m.input, m.px, m.py, region);
    for (const Placed& e : ends) {
        if (e.input->phase == TouchPhase::up && slots_[e.slot].update(*e.input, e.px, e.py, region)) moved = true;
    }
    const std::array<std::uint32_t, kSlots> noFlags{};
    if (moved && !inject(pointerContacts(noFlags))) return false;

    if (!ends.empty()) {
        std::array<std::uint32_t, kSlots> flags{};
        for (const Placed& e : ends) flags[e.slot] = e.input->phase == TouchPhase::up ? kPointerUp : kPointerCanceled;
        if (!inject(pointerContacts(flags))) return false;
        for (const Placed& e : ends) slots_[e.slot] = TouchContact{};
    }

    if (!downs.empty()) {
        std::array<std::uint32_t, kSlots> flags{};
        for (const Placed& d : downs) {
            std::size_t slot = 0;
            while (slot < kSlots && slots_[slot].active) ++slot;
            TouchContact& c = slots_[slot];
            c = TouchContact{};
            c.active = true;
            c.clientId = d.input->id;
            c.x = d.px;
            c.y = d.py;
            c.update(*d.input, d.px, d.py, region);
            flags[slot] = kPointerDown;
        }
        if (!inject(pointerContacts(flags))) return false;
        if (keepAliveEnabled_ && !stop_ && !keepAlive_.joinable()) {
            try {
                keepAlive_ = startThread(ThreadRole::touchKeepAlive, [this] { keepAliveBody(); });
            } catch (const std::exception&) {
                // The contacts stand as injected; the next touch tries the keep-alive again.
            }
        } else {
            wake_.notify_all();
        }
    }
    return true;
}

void TouchInjector::keepAliveBody() {
    std::unique_lock<std::mutex> lock(mutex);
    auto anyActive = [this] {
        return std::any_of(slots_.begin(), slots_.end(), [](const TouchContact& c) { return c.active; });
    };
    while (!stop_) {
        if (!anyActive()) {
            wake_.wait(lock);
            continue;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kKeepAliveNs);
        if (wake_.wait_until(lock, until, [this] { return stop_; })) break;
        if (!anyActive()) continue;
        const std::int64_t now = clock_();
        if (now - lastInputNs_ >= kIdleLiftNs) {
            releaseContacts();
        } else if (now - lastInjectNs_ >= kKeepAliveNs) {
            inject(pointerContacts({}));
        }
    }
}

}  // namespace host
