// The request table of one drive session: each call becomes one request on the drive channel
// with a fresh id, at most eight in flight, and a future that the client's reply (or the
// session's end) completes. The service's Backend.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "drive/drive_requests.h"

namespace host::drive {

// The steady clock and the timed wait of the drive session, so that tests move time by hand.
struct WaitClock {
    std::function<std::int64_t()> nowMs;
    // Waits on `signal` (with `lock` held) until it is signalled or nowMs reaches deadlineMs;
    // may return early.
    std::function<void(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, std::int64_t deadlineMs)>
        waitUntil;
};
WaitClock steadyWaitClock();

inline constexpr std::int64_t kRequestTimeoutMs = 65000;

// A drive channel text as the session reads it: strictly, or else keeping lone surrogate escapes
// (then `loneSurrogates` is set, and only a "list" reply may be taken from it). Throws when neither
// reads it.
Json parseDriveChannelText(std::string_view text, bool& loneSurrogates);

class Requests : public Backend {
public:
    using TextSender = std::function<bool(std::string)>;
    using BinarySender = std::function<bool(std::vector<std::uint8_t>)>;

    // The senders only queue on the relay; they run under the table's lock, so the wire order is
    // the id order. They must not call back into the table.
    Requests(TextSender sendText, BinarySender sendBinary, std::int64_t timeoutMs, WaitClock clock = steadyWaitClock());
    ~Requests() override;
    Requests(const Requests&) = delete;
    Requests& operator=(const Requests&) = delete;

    // Waits at most the time-out for one of the eight slots ("drive_timeout", no id used), then
    // sends; "drive_unavailable" at once when the table is closed, the ids are spent or the link
    // refuses the message. Never waits for the reply.
    std::future<Result> call(Request request) override;
    // A parsed "drive.response": true when it named a pending request and completed it, with
    // the reply's result, or with "drive_unavailable" when the reply does not fit that request;
    // false when it has no id or names no pending request.
    // `loneSurrogates`: the text was read keeping lone surrogate escapes (a client's names in a
    // legacy encoding), which only a "list" reply may carry: its entry names are each checked
    // and left out one by one; any other reply so read does not fit.
    bool deliverResponse(const Json& message, bool loneSurrogates = false);
    // A binary message: true when it named a pending request and completed it, with the data of
    // a "read", or with "drive_unavailable" when that request is no read or the data are longer
    // than it asked for; false when the frame is no read data or names no pending request.
    bool deliverData(const std::vector<std::uint8_t>& bytes);
    // Closes the table for good; every pending and waiting request gets "drive_unavailable".
    void failAll();

    std::size_t pendingCount();

private:
    struct Pending {
        PendingShape shape;
        std::promise<Result> promise;
    };

    TextSender sendText_;
    BinarySender sendBinary_;
    const std::int64_t timeoutMs_;
    const WaitClock clock_;
    std::mutex mutex_;
    std::condition_variable slots_;
    bool closed_ = false;
    std::uint32_t lastId_ = 0;
    std::map<std::uint32_t, Pending> pending_;
};

}  // namespace host::drive
