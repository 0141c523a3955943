// The worker's last word on a session: {"type":"worker.session.stopped","sessionId",
// "profileRequired","profileRestored"}.
#pragma once

#include <string>
#include <string_view>

namespace host {

std::string workerSessionStoppedJson(std::string_view sessionId, bool profileRequired, bool profileRestored);

}  // namespace host
