// The worker's view of the native display: the status readers bound to the service's files.
#include "display/topology/readiness/display_readiness.h"
#include "display/topology/readiness/native_display_status.h"
#include "display/virtual/display_status.h"
#include "display/virtual/native/native_display_service.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/time/clocks.h"

namespace host {

DisplayState displayStatusFor(std::uint32_t servicePid) {
    bool native = false;
    try {
        native = nativeDisplayModeEnabled();
    } catch (...) {
        native = false;
    }
    if (!native) return displayStatus();
    NativeDisplayStatusAccess access = platformNativeDisplayStatusAccess();
    access.readConfig = [] { return readNativeDisplayConfig(); };
    access.readState = [servicePid] { return readNativeDisplayStateFor(servicePid); };
    access.parseTargets = [](const Json& state) { return parseNativeDisplayTargets(state); };
    access.allowsViewportTrial = [](const DisplayState& state, const Json& config) {
        return allowsViewportTrial(state, config, true);
    };
    return nativeDisplayStatus(access);
}

}  // namespace host
