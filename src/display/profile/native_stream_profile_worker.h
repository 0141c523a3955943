// The worker-side owner of a console stream profile, as the worker's main loop uses it: a
// session's start takes the console for the profile, and at the end of the session it gives the
// profile back and says whether that worked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "display/topology/console_profile/console_identity.h"
#include "display/topology/resize_requests.h"
#include "display/topology/topology_plan_records.h"
#include "foundation/text/json.h"

namespace host {

class NativeStreamProfileWorker {
public:
    virtual ~NativeStreamProfileWorker() = default;
    // Takes the console for the session start request; false with reason() (and win32Error()).
    virtual bool begin(const Json& request, const std::string& operation, bool trackProfileAllowed) = 0;
    // true when the profile was restored.
    virtual bool finish() = 0;
    // Takes over the profile an earlier worker left ("worker.profile.recover") and gives the
    // console back; true when it is restored or there was none. Runs once; never throws.
    virtual bool recover(const Json& request) = 0;
    virtual const std::string& reason() const = 0;
    virtual std::uint32_t win32Error() const = 0;

    // A single-monitor resize: allowsResize records it in flight before anything changes (false:
    // the profile refuses it and nothing changed); completeViewport settles it from the service's
    // receipt once the change ended (false: the profile went to recovery or was never touched).
    virtual bool allowsResize(const StreamResize&) { return false; }
    virtual bool completeViewport(const StreamResize&, bool /*changeMayHaveApplied*/) { return false; }
    // How far the last completion got; 0 when the profile is ready for the next change.
    virtual std::uint32_t profileStage() const { return 0; }
    // The change code's console binding provider and check for the resize in flight.
    virtual std::optional<NativeConsoleBinding> consoleBinding(const StreamResize&, const NativeTopologyBaseline&) {
        return std::nullopt;
    }
    virtual bool ownsLaunch(const StreamResize&, const NativeConsoleBinding&) { return false; }
    // The same for a tracks change: beginTracks before anything changes (false: refused, nothing
    // changed), completeTracks once the change ended (applied: it reported success).
    virtual bool beginTracks(const NativeTrackResize&) { return false; }
    virtual bool completeTracks(const NativeTrackResize&, bool /*applied*/) { return false; }
    virtual std::optional<NativeConsoleBinding> tracksConsoleBinding(const NativeTrackResize&,
                                                                     const NativeTopologyBaseline&) {
        return std::nullopt;
    }
    virtual bool ownsTracksLaunch(const NativeTrackResize&, const NativeConsoleBinding&) { return false; }
};

}  // namespace host
