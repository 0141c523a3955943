#include "display/virtual/native/native_display_service.h"

namespace host {

// The simulated machine runs no desktop compositor.
std::uint32_t consoleDwmProcessId() { return 0; }

}  // namespace host
