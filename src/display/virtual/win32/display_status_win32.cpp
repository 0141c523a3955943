// The virtual display's status on Windows: the native provider's when it is on, otherwise the
// display helper's "status" answer.
#include "display/virtual/display_status.h"

#include "display/topology/readiness/native_display_status.h"
#include "display/virtual/display_helper_runner.h"
#include "display/virtual/maintenance/display_state_parse.h"
#include "display/virtual/native/native_display_service.h"
#include "foundation/platform/wine_standins.h"

namespace host {

DisplayState displayStatus() {
    if (nativeDisplayModeEnabled()) return nativeDisplayStatus(nativeDisplayStatusAccess());
    try {
        const DisplayHelperOutput run = runDisplayHelper(u"status", 5000);
        if (run.timedOut || run.exitCode != 0) return emptyDisplayState();
        const DisplayState state = parseDisplayState(run.output);
        return wineStandInVirtualDisplay(state).value_or(state);
    } catch (...) {
        return emptyDisplayState();
    }
}

}  // namespace host
