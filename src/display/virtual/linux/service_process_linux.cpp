/*
 * Supplies the Linux process id as an unsigned 32-bit number.
 */
#include <unistd.h>

#include "display/virtual/native/native_display_service.h"

namespace host {

std::uint32_t nativeServiceProcessId() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace host
