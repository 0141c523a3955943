// The pieces of sending an item's bytes that carry no worker state: the chunk message, the
// window of sent and not yet acknowledged units, and the check of one acknowledgement.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>

#include "foundation/text/json.h"

namespace host {

// {"type":"clipboard.chunk","requestId":R,"index":I,"offset":O,"data":"<base64>"}
std::string buildChunkMessage(const std::string& requestId, std::uint64_t index, std::uint64_t offset,
                              std::span<const std::uint8_t> bytes);
// {"type":"clipboard.item.end","requestId":R,"index":I,"sha256":"H"}
std::string buildItemEndMessage(const std::string& requestId, std::uint64_t index, const std::string& digest);

// What is sent and not yet acknowledged: chunks and item ends.
class SendWindow {
public:
    SendWindow(std::uint64_t unitLimit, std::uint64_t byteLimit) : unitLimit_(unitLimit), byteLimit_(byteLimit) {}
    bool roomForChunk(std::uint64_t length) const;
    bool roomForItemEnd() const { return units_.size() < unitLimit_; }
    // Throws "clipboard_window_full" when there is no room.
    void addChunk(std::uint64_t index, std::uint64_t endOffset, std::uint64_t length);
    void addItemEnd(std::uint64_t index);
    // Frees the matching unit and every older one; "clipboard_unexpected_ack" when none matches.
    void acknowledge(bool itemEnd, std::uint64_t index, std::uint64_t endOffset);
    std::size_t units() const { return units_.size(); }
    std::uint64_t outstandingBytes() const { return bytes_; }

private:
    struct Unit {
        bool itemEnd = false;
        std::uint64_t index = 0;
        std::uint64_t endOffset = 0;
        std::uint64_t bytes = 0;
    };
    std::uint64_t unitLimit_;
    std::uint64_t byteLimit_;
    std::deque<Unit> units_;
    std::uint64_t bytes_ = 0;
};

// Checks one answer of the client and applies it; "Invalid clipboard transfer" for an answer
// that is not an acknowledgement of this request with numbers of at least 0.
void applyTransferAck(SendWindow& window, const std::string& requestId, const Json& answer);

// The value when it is a JSON number, whole, at least 0 and at most maximum; otherwise throws
// "Invalid clipboard transfer".
std::uint64_t requireClipboardUnsigned(const Json& value, std::uint64_t maximum);

}  // namespace host
