// What the agent needs of remote input: injecting the client's events, tracking what is held,
// and letting go of everything when the client can no longer reach the machine. The base class
// is the form without an injection backend: it injects nothing and holds nothing, so input
// events are answered as not injected. A real backend derives from it.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/json.h"

namespace host {

struct RemoteInputHeld {
    std::size_t keys = 0;
    std::size_t buttons = 0;
    bool pending = false;
    // Left by the last releaseKeysAndButtons: something is still held.
    bool stillHeld = false;
};

class RemoteInput {
public:
    virtual ~RemoteInput() = default;

    // Taken by callers of releaseKeysAndButtons and heldState.
    std::mutex inputLock;
    // Taken by callers of releaseContacts.
    std::mutex touchLock;

    // move, moveRelative, button, wheel and key events; true when injected. Takes inputLock.
    virtual bool inject(const Json& event);
    virtual bool injectText(const Json& event);
    virtual bool injectTouch(const Json& event);
    // Keys and buttons (inputLock), then touch contacts (touchLock).
    virtual void releaseAll();
    // Caller holds inputLock.
    virtual void releaseKeysAndButtons();
    // Caller holds touchLock.
    virtual void releaseContacts();
    // Caller holds inputLock.
    virtual RemoteInputHeld heldState() const;

    // Takes inputLock.
    bool hasHeldButtons();
};

// Input latency sampling of the stream side. Without sampling nothing is stamped or reported.
class InputLatencyRecorder {
public:
    virtual ~InputLatencyRecorder() = default;
    virtual std::optional<Json> stampReceived(const Json& event, std::int64_t nowUs);
    virtual std::optional<std::string> report(const Json& event, bool injected, std::int64_t nowUs, bool eligible);
};

// Whether an event may be sampled for latency (key downs of ordinary keys, moves with a held
// button or without the cursor protocol, button, wheel, relative moves and text).
bool inputLatencyEligible(const Json& event, bool cursorProtocolOn, bool buttonsHeld);

// The caret watch of the worker; without a tracker backend it only keeps the flag.
class CaretTracker {
public:
    virtual ~CaretTracker() = default;
    virtual void setWatching(bool on) { watching_ = on; }
    bool watching() const { return watching_; }

private:
    bool watching_ = false;
};

}  // namespace host
