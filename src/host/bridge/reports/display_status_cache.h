// The bridge's last known display state of the console session. Probes run elsewhere; this only
// keeps their results. Writers are optimistic: they take a ticket before probing or changing the
// display and store with it, and any invalidation in between makes that store fail, so a probe
// that overlapped a display change can never put its outdated answer back.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "foundation/diagnostics/display_state.h"

namespace host {

// The host change counters taken with a ticket: Windows session changes and native display
// state changes.
struct HostChangeKey {
    std::uint64_t sessionChanges = 0;
    std::uint64_t displayChanges = 0;
    friend bool operator==(const HostChangeKey&, const HostChangeKey&) = default;
};

struct DisplayTicket {
    std::uint64_t revision = 0;
    std::uint32_t sessionId = 0xFFFFFFFFu;
    HostChangeKey changeKey;
};

// Thread rules: every operation takes the cache's own mutex and nothing else, so callers may
// hold any of the bridge's locks; the cache mutex is the innermost lock of the bridge.
class DisplayStatusCache {
public:
    // Steady clock in nanoseconds, used only for the age of a snapshot.
    explicit DisplayStatusCache(std::function<std::int64_t()> steadyNs = {});

    DisplayTicket ticket(std::uint32_t sessionId, HostChangeKey changeKey);

    // False (and nothing changes, `changed` untouched) when an invalidation came after the
    // ticket. Otherwise stores and, when `changed` is given, sets it to whether the stored
    // session, desktop flag or state differ from what was there.
    bool store(const DisplayTicket& ticket, DisplayState state, std::int64_t observedAtNs,
               bool desktopAvailable, bool stableConfirmed, bool* changed = nullptr);

    // The stored state when `wanted` and the session matches, else the default state. ageMs is
    // -1 (all bits set) when nothing matched or nothing was observed; otherwise clamped to
    // 0..4294967295.
    DisplayState snapshot(std::uint32_t sessionId, bool wanted, bool* desktopAvailable = nullptr,
                          bool* observed = nullptr, std::uint32_t* ageMs = nullptr);

    void invalidate();

    // The display status refresh's freshness rule: true when the entry was observed (by a
    // refresh that did not mark the display stable) for `sessionId` under the same change
    // counters, and is younger than 60 s while the virtual display is ready and the desktop was
    // available, else younger than 5 s. `ready` tells a ready virtual display (tests give their
    // own).
    bool fresh(std::uint32_t sessionId, HostChangeKey changeKey, bool (*ready)(const DisplayState&) = nullptr);

private:
    std::function<std::int64_t()> steadyNs_;
    std::mutex mutex_;
    std::uint64_t revision_ = 0;
    std::uint32_t sessionId_ = 0xFFFFFFFFu;
    DisplayState state_;
    std::int64_t observedAt_ = 0;
    bool desktopAvailable_ = false;
    bool stableConfirmed_ = false;
    HostChangeKey changeKey_;
};

}  // namespace host
