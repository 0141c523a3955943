#include <windows.h>

#include "display/virtual/native/native_display_service.h"

namespace host {

std::uint32_t nativeServiceProcessId() { return GetCurrentProcessId(); }

}  // namespace host
