// The agent's part in the worker stream's end report.
#include "broker/channel/agent.h"

namespace host {

void Agent::markStreamStopped() {
    streamIdle_ = true;
    streaming_ = false;
    input_->releaseAll();
}

bool Agent::hasHostChannel() { return static_cast<bool>(sink_) || currentSocket() != nullptr; }

}  // namespace host
