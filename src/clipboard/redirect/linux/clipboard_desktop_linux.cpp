// The simulated machine has one desktop per session, "Default": the worker may use it while the
// input desktop is reachable.
#include "clipboard/redirect/clipboard_worker.h"
#include "media/capture/input_desktop.h"

namespace host {

bool isInteractiveDefaultDesktop() { return isInputDesktopCurrent(); }

}  // namespace host
