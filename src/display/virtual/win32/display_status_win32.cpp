// The virtual display's status on Windows comes from the native provider or the display helper
// program, neither of which this build has yet: the state is the empty one, which is never
// ready, and says why.
#include "display/virtual/display_status.h"

namespace host {

DisplayState displayStatus() {
    DisplayState state;
    state.error = "virtual_display_status_unavailable";
    return state;
}

}  // namespace host
