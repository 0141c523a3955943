// The background refresh of the console display state belongs to the bridge's display threads,
// which are not part of this build yet: a report asks for nothing, and the display status cache
// keeps what the session thread stored. Remove this file when the refresh thread is built.
#include "host/service_bridge.h"

namespace host {

void ServiceBridge::scheduleDisplayStatusRefresh(std::uint32_t, bool) {}

}  // namespace host
