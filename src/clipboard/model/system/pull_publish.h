// A pull offer on the clipboard: publishing its data object, asking whether it is still the
// clipboard's content, and taking it off again.
#pragma once

#include <cstdint>
#include <memory>

#include "clipboard/model/system/clipboard_write.h"
#include "clipboard/model/system/pull_offer.h"

namespace host::clipboard {

// The sequence number after the offer's data object became the clipboard content
// ("clipboard_changed", "clipboard_busy", "clipboard_write_failed").
std::uint32_t publishPullOffer(const std::shared_ptr<PullOffer>& offer, ExpectedSequence expected);
bool isPullOfferOnClipboard(const std::shared_ptr<PullOffer>& offer);
// The sequence number after the clipboard was emptied of the offer, or 0; never throws.
std::uint32_t withdrawPullOffer(const std::shared_ptr<PullOffer>& offer);

}  // namespace host::clipboard
