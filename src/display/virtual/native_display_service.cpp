#include "display/virtual/native_display_service.h"

namespace host {

// Neither settings file is read yet: the answers of a machine that has neither.
bool displayManagerV2Selected() { return true; }
bool nativeDisplayModeEnabled() { return false; }

}  // namespace host
