// Multi-touch from the client: up to 10 contacts injected through the Windows touch injection
// interface. Client contact ids map to slots 0..9 (the Windows pointer ids); one frame becomes at
// most three injections (updates, ends, downs); a busy platform is retried; held contacts are
// re-sent every 50 ms and lifted after 30 s without touch input; any failed injection lifts
// every contact so that none stays pressed.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/text/json.h"
#include "input/input_records.h"

namespace host {

enum class TouchPhase : std::int32_t { down = 0, move = 1, up = 2, cancel = 3 };

struct TouchContactInput {
    std::int32_t id = 0;
    TouchPhase phase = TouchPhase::down;
    double x = 0;
    double y = 0;
    std::optional<double> pressure;
    std::optional<double> w;
    std::optional<double> h;
};

// A "touch" frame: only "type", "event", "contacts" and "sessionId"; 1 to 10 contact objects of
// only "id" (whole 0..2147483647, unique), "phase", "x" and "y" (0..1), optional "pressure"
// (0..1) and "w" with "h" (both or neither, each above 0 and at most 1). Nothing when any rule
// is broken.
std::optional<std::vector<TouchContactInput>> parseTouchEvent(const Json& message);

struct TouchContact {
    bool active = false;
    std::int32_t clientId = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::optional<std::uint32_t> pressure;  // 0..1024
    std::optional<InputRect> contact;

    // Stores the position, pressure and contact rectangle; true when the position changed.
    bool update(const TouchContactInput& input, std::int32_t px, std::int32_t py, const InputRect& region);
};

class TouchInjector {
public:
    using Clock = std::function<std::int64_t()>;            // steady nanoseconds
    using Sleep = std::function<void(std::int64_t untilNs)>;  // sleeps until that time

    static constexpr std::size_t kSlots = 10;
    static constexpr std::int64_t kKeepAliveNs = 50'000'000;
    static constexpr std::int64_t kIdleLiftNs = 30'000'000'000;

    // `keepAlive`: the keep-alive thread may start (the worker's object). Clock and sleep default
    // to the steady clock.
    TouchInjector(TouchInjectionBackend backend, std::function<InputRect()> bounds, bool keepAlive,
                  Clock clock = {}, Sleep sleep = {});
    // Under the touch lock: stop and lift every contact; then wake and join the keep-alive thread.
    ~TouchInjector();
    TouchInjector(const TouchInjector&) = delete;
    TouchInjector& operator=(const TouchInjector&) = delete;

    // One frame, under the touch lock; false when refused or an injection failed.
    bool apply(const std::vector<TouchContactInput>& contacts, const InputRect& region, std::int64_t nowNs);
    // Lifts every contact (UP | CANCELED) and clears the slots; takes the touch lock.
    void releaseAll();
    // The current time of the injector's clock.
    std::int64_t now() const { return clock_(); }
    // Active slots, for observers; takes the touch lock.
    std::size_t activeCount();

    // Caller holds the lock: one record per active slot in slot order, flags[i] (0 = update).
    std::vector<TouchRecord> pointerContacts(const std::array<std::uint32_t, kSlots>& flags) const;
    // Caller holds the lock: inject with up to 4 attempts while the platform is not ready (21),
    // 1 ms apart; on failure every contact is lifted.
    bool inject(const std::vector<TouchRecord>& records);
    // Caller holds the lock.
    void releaseContacts();
    bool regionInsideBounds(const InputRect& region) const;

    std::mutex mutex;

private:
    void keepAliveBody();

    TouchInjectionBackend backend_;
    std::function<InputRect()> bounds_;
    bool keepAliveEnabled_;
    Clock clock_;
    Sleep sleep_;
    std::condition_variable wake_;
    std::thread keepAlive_;
    bool stop_ = false;
    bool initialised_ = false;
    std::array<TouchContact, kSlots> slots_{};
    std::int64_t lastInjectNs_ = 0;
    std::int64_t lastInputNs_ = 0;
};

}  // namespace host
