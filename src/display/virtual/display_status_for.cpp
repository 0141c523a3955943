// The native display status as every process of the host asks it: the platform's reads with the
// native display service's files bound, so the service, its workers and the tools see one state.
#include "display/topology/readiness/display_readiness.h"
#include "display/topology/readiness/native_display_status.h"
#include "display/virtual/display_status.h"
#include "display/virtual/native/native_display_service.h"
#include "display/virtual/native/native_display_state.h"

namespace host {
namespace {

// The host's own trust judgement keeps the configuration's process cache; any other is uncached.
NativeDisplayStatusAccess boundAccess(std::uint32_t servicePid, std::optional<JournalTrust> trusted) {
    NativeDisplayStatusAccess access = platformNativeDisplayStatusAccess();
    if (trusted) {
        access.readConfig = [trusted] { return readNativeDisplayConfig(*trusted); };
        access.readState = [servicePid, trusted] {
            return servicePid != 0 ? readNativeDisplayStateFor(servicePid, *trusted) : readNativeDisplayState(*trusted);
        };
    } else {
        access.readConfig = [] { return readNativeDisplayConfig(); };
        access.readState = [servicePid] {
            return servicePid != 0 ? readNativeDisplayStateFor(servicePid) : readNativeDisplayState();
        };
    }
    access.parseTargets = [](const Json& state) { return parseNativeDisplayTargets(state); };
    access.allowsViewportTrial = [](const DisplayState& state, const Json& config) {
        return allowsViewportTrial(state, config, true);
    };
    return access;
}

bool nativeModeOn() {
    try {
        return nativeDisplayModeEnabled();
    } catch (...) {
        return false;
    }
}

}  // namespace

NativeDisplayStatusAccess nativeDisplayStatusAccess(std::uint32_t servicePid) {
    return boundAccess(servicePid, std::nullopt);
}

NativeDisplayStatusAccess nativeDisplayStatusAccess(std::uint32_t servicePid, JournalTrust trusted) {
    return boundAccess(servicePid, std::move(trusted));
}

DisplayState displayStatusFor(std::uint32_t servicePid) {
    if (!nativeModeOn()) return displayStatus();
    return nativeDisplayStatus(nativeDisplayStatusAccess(servicePid));
}

}  // namespace host
