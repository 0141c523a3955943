// A pull offer: the client's clipboard content placed on the local clipboard by delayed
// rendering, whose bytes are pulled from the client when an application pastes. It is shared
// between the clipboard worker and the data objects that pasting applications hold. The worker
// keeps its live offers and ends them all when the channel closes.
#pragma once

#include <string>

namespace zorvane::clipboard {

class PullOffer;

// Ends the offer: every read still waiting for the client's bytes fails with `reason`.
void expirePullOffer(PullOffer& offer, const std::string& reason);

}  // namespace zorvane::clipboard
