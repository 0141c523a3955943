// The client's content on this machine's clipboard (its offers, pushed transfers and this
// machine's pulls of them) comes with the receiving side of the clipboard. Until then the worker
// answers such requests as unsupported: the failure path tells the client
// "clipboard_write_failed" for the request, and nothing is placed on the clipboard.
#include <stdexcept>

#include "clipboard/redirect/clipboard_codec.h"
#include "clipboard/redirect/clipboard_worker.h"

namespace host {

// The worker makes no pulls of its own yet, so no answer can belong to one.
void ClipboardWorker::handlePullReply(const Json&) {}
// No pull offers exist yet: nothing to cancel, expire or withdraw.
void ClipboardWorker::cancelOfferPulls() {}
void ClipboardWorker::expireOffer(const std::string&) {}
void ClipboardWorker::withdrawOffer(const std::string&) {}
void ClipboardWorker::endPasteWaiting() {}

void ClipboardWorker::handleOffer(const Json&) { throw std::runtime_error(kUnsupportedClipboardPacket); }
void ClipboardWorker::handleBegin(const Json&) { throw std::runtime_error(kUnsupportedClipboardPacket); }
void ClipboardWorker::handleEntries(const Json&) { throw std::runtime_error(kUnsupportedClipboardPacket); }
void ClipboardWorker::handleIncoming(const Json&) { throw std::runtime_error(kUnsupportedClipboardPacket); }

}  // namespace host
