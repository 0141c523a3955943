// The client's keyboard, mouse, text and touch input as Windows input records in the user's
// session: every check that decides whether an event is injected, the keys and buttons held
// down, and letting go of everything held when a release fails or the stream ends. The default
// form has no backend (the service's agent forwards input instead of injecting): it injects
// nothing and holds nothing. Tests derive fakes from it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/text/json.h"
#include "input/input_records.h"

namespace host {

class TouchInjector;

struct RemoteInputHeld {
    std::size_t keys = 0;
    std::size_t buttons = 0;
    bool pending = false;
    // A key, a button or the Unicode key is still held.
    bool stillHeld = false;
};

// The form in which a key went down; its key-up is always sent the same way.
struct HeldKey {
    std::uint16_t scan = 0;
    bool extended = false;
    bool mapped = false;  // the scan code came from the keyboard layout
};

// One parsed mouse event: the record, and for "button" the name and direction.
struct MouseEvent {
    InputRecord record;
    std::string button;
    bool down = false;
};

// "move", "moveRelative", "button" and "wheel" as one INPUT_MOUSE record, positions mapped from
// the input region onto the 0..65535 scale of the virtual screen; nothing when refused. A bounds
// function that throws refuses.
std::optional<MouseEvent> parseMouseEvent(const Json& message, const InputRect& region,
                                          const std::function<InputRect()>& bounds);

// "left" 0x0002/0x0004, "right" 0x0008/0x0010, "middle" 0x0020/0x0040, "x1" and "x2"
// 0x0080/0x0100 with mouseData 1 and 2; nothing for another name.
std::optional<std::pair<std::uint32_t, std::int32_t>> mouseButtonFlags(std::string_view name, bool down);

// The text of a "text" event as UTF-16: only "type", "event", "text" and "sessionId"; 1 to 768
// bytes of valid UTF-8 giving 1 to 256 code units, no control characters (below 0x20, 0x7F to
// 0x9F) and no unpaired surrogate. Nothing when refused.
std::optional<std::u16string> parseTextEvent(const Json& message);
// Two records per code unit: KEYEVENTF_UNICODE down, then up.
std::vector<InputRecord> unicodeKeyEvents(const std::u16string& text);

class RemoteInput {
public:
    // No backend: nothing is injected, and no thread starts.
    RemoteInput();
    // `mapVirtualKey` may be empty (no layout: scan codes stay the client's). With
    // `startReleaseThread` a thread retries owed releases every 25 ms; the touch injector's
    // keep-alive thread follows the same flag.
    RemoteInput(InputInjector injector, bool startReleaseThread, std::function<InputRect()> bounds,
                TouchInjectionBackend touch, std::function<std::uint32_t(std::uint32_t)> mapVirtualKey = {});
    // The standard wiring over a platform table.
    RemoteInput(const InputAccess& access, bool startReleaseThread);
    // Stops and joins the release thread, then destroys the touch injector (which lifts its
    // contacts). Does not release held keys or buttons: the owner calls releaseAll first.
    virtual ~RemoteInput();
    RemoteInput(const RemoteInput&) = delete;
    RemoteInput& operator=(const RemoteInput&) = delete;

    // Guards everything here except the touch injector, which has its own lock; the two are
    // never held together.
    std::mutex inputLock;

    // "key", "move", "moveRelative", "button" and "wheel"; true only when the record was
    // injected. Refused while a release is owed and still fails.
    virtual bool inject(const Json& message);
    // "text": every code unit pressed and released, under the input lock.
    virtual bool injectText(const Json& message);
    // "touch": one frame of up to 10 contacts.
    virtual bool injectTouch(const Json& message);
    // Keys and buttons under the input lock, then every touch contact under the touch lock.
    virtual void releaseAll();
    // Caller holds inputLock: key-ups in ascending vk order, button-ups in name order, then the
    // held Unicode key; what fails stays held and keeps the release owed.
    virtual void releaseKeysAndButtons();
    // Caller holds inputLock.
    virtual RemoteInputHeld heldState() const;

    // The desktop rectangle normalised "x" and "y" refer to. Takes inputLock.
    void setInputRegion(const InputRect& region);
    // Takes inputLock.
    bool hasHeldButtons();
    // The touch part (null without a backend).
    TouchInjector* touch() { return touch_.get(); }

private:
    bool injectKey(const Json& message);
    bool injectMouse(const Json& message);
    // Caller holds inputLock: false when a release is owed and still fails.
    bool passReleaseGate();
    void owe();
    void releaseThreadBody();

    InputInjector injector_;
    std::function<InputRect()> bounds_;
    std::function<std::uint32_t(std::uint32_t)> mapVirtualKey_;
    std::unique_ptr<TouchInjector> touch_;
    bool releasePending_ = false;
    std::map<std::uint16_t, HeldKey> heldKeys_;
    std::set<std::string> heldButtons_;
    std::optional<char16_t> heldUnicode_;
    InputRect region_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread releaseThread_;
};

// The worker agent's remote input: this build's platform (SendInput and friends on Windows, the
// simulated machine's recording injector on Linux) with the release and keep-alive threads.
std::shared_ptr<RemoteInput> makeWorkerRemoteInput();

// An auto-reset wake: set by injected input, taken by the capture loop so that it captures the
// next frame early. Besides its own flag it signals a waitable handle, so that the loop's pacing
// waits on it together with its frame timer: an auto-reset event on Windows, an eventfd on Linux
// (held as fd + 1); a wait that reports the handle has reset it.
// The handle is signalled once per rearm: the events of a burst between two frames cost one
// signal (a system call each otherwise), not one each.
class InputWake {
public:
    InputWake();
    ~InputWake();
    InputWake(const InputWake&) = delete;
    InputWake& operator=(const InputWake&) = delete;

    void set();
    // The handle's waiter calls this after each wait or poll of it and before it captures: a set()
    // from then on signals the handle again. One that came between the wait and this call was
    // not signalled, but the input it follows was injected before the capture that comes next.
    void rearm() { signalled_.store(false, std::memory_order_release); }
    // True when the wake was set (and clears it); false when the deadline passed first.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    // Clears and answers whether it was set.
    bool take();
    // Null when the handle could not be made (the loop then paces by its timer alone).
    void* waitHandle() const { return handle_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
    std::atomic<bool> signalled_{false};
    void* handle_ = nullptr;
};

// This build's waitable handle of an InputWake: made, signalled, reset (non-blocking), closed.
void* createInputWakeHandle();
void signalInputWakeHandle(void* handle);
void resetInputWakeHandle(void* handle);
void closeInputWakeHandle(void* handle);

}  // namespace host
