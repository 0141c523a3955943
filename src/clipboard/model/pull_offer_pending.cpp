// Pull offers come with the receiving side of the clipboard (the client's content on this
// machine's clipboard). Until then the worker never creates one, so there is none to end.
#include "clipboard/model/pull_offer.h"

namespace zorvane::clipboard {

class PullOffer {};

void expirePullOffer(PullOffer&, const std::string&) {}

}  // namespace zorvane::clipboard
