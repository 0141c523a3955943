// What the service bridge reaches of the native display service: its published state, its lease,
// the display v2 flag and the worker's display v2 requests, the diagnostics sections.
#pragma once

#include "display/virtual/native/native_display_service.h"
#include "host/bridge/service_bridge.h"

namespace host {

// The display and console members of the neighbours bound to the service, which must outlive
// every bridge made with them.
void bindNativeDisplayNeighbours(BridgeNeighbours& neighbours, NativeDisplayService& service);

}  // namespace host
