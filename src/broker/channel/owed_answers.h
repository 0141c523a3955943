// The answers a held stream owes its client. A stream whose connection went down is held for a
// resume; what the host answered while the channel was down, had queued, or was writing when it
// went, must reach the client once the broker has taken the stream back. The set is bounded: the
// latest answer per kind and id, at most kOwedAnswersMax of them and kOwedAnswerBytesMax bytes,
// the oldest going first. A plain value; its owner holds the lock around every call.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/channel/agent_send_queue.h"

namespace host {

inline constexpr std::size_t kOwedAnswersMax = 64;
inline constexpr std::size_t kOwedAnswerBytesMax = 1u << 20;

// The kind and id under which an outgoing text is owed to the client of a held stream: the
// stream's latest description ("stream.info"), each resize's answer ("resize:" and its resizeId,
// success or failure alike), each sampled input's acknowledgement, each ping's answer, the display
// scale's answer, the UDP key exchange's answer and the stream's refusal. Nothing for any other
// text (statistics and reports, whose next one supersedes them) or one that does not parse.
std::optional<std::string> owedAnswerKey(std::string_view text);
// The kind and id under which an answer to the broker itself is owed across a reconnection,
// whether or not a stream is held: a stop's "host.session.stopped" (by its stopRequestId) and
// the last "host.display.result", "host.console.result" or "host.qemu-console.result" of each
// operation (by its operationId). They are made when a wait ends, which may be while the channel
// is down. Nothing for any other text.
std::optional<std::string> owedBrokerAnswerKey(std::string_view text);
// The same for the texts of a track relay: each track layout's description, failure and restore
// (by type and resizeId; the latest description without one) and each ping's answer.
std::optional<std::string> owedTrackAnswerKey(std::string_view text);

class OwedAnswers {
public:
    // Keeps the message under `key`, in place of what the key held, in `enqueuedAt` order; past
    // the bounds the oldest go.
    void keep(std::string key, OutgoingMessage message);
    // Everything kept, oldest first; the set is empty afterwards.
    std::vector<OutgoingMessage> take();
    void clear();
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    std::size_t bytes() const { return bytes_; }

private:
    struct Entry {
        std::string key;
        OutgoingMessage message;
    };
    std::deque<Entry> entries_;
    std::size_t bytes_ = 0;
};

}  // namespace host
