// The "print-v1" conversation with the remote client about one session's printing: the
// client's "print.ready" with its limits, the queue's availability, and each captured job as
// "print.job", "print.chunk" messages paced by the client's "print.ack", and "print.end". Only
// the print redirection's run thread touches a channel.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/text/json.h"
#include "print/print_job_capture.h"
#include "print/spooler_access.h"

namespace host {

inline constexpr std::uint64_t kPrintChunkBytesMin = 1024;
inline constexpr std::uint64_t kPrintChunkBytesMax = 131072;
inline constexpr std::uint64_t kPrintWindowChunksMax = 64;
inline constexpr std::uint64_t kPrintClientMaxJobBytes = 1099511627776ull;

class PrintChannel {
public:
    PrintChannel(std::string sessionId, std::function<bool(const std::string&)> send, std::function<PrintSetup()> setup,
                 std::function<void()> teardown);
    ~PrintChannel();
    PrintChannel(const PrintChannel&) = delete;
    PrintChannel& operator=(const PrintChannel&) = delete;

    // False when the channel must end.
    bool handleMessage(const Json& message);
    // Sends what the client's window and the relay allow.
    void pump();
    // While ready: a "print.skipped" with the reason, before any further job data.
    void skip(const char* reason);
    // Tears the printer down when it was set up, logs stage 25 after a "print.ready", and drops
    // every job. A second call does nothing further.
    void close();

    bool ready() const { return ready_; }
    bool readyReceived() const { return readyReceived_; }
    std::uint64_t maxJobBytes() const { return maxJobBytes_; }
    // Anything in progress or waiting, so that the run keeps pumping.
    bool busy() const { return current_.has_value() || !waitingJobs_.empty() || !waitingTexts_.empty(); }
    // The last send was refused (the relay's queue was full): pumping again is only worth it once
    // the relay has taken something.
    bool waitingForRelay() const { return refused_; }
    void appendJob(PrintJob job) { waitingJobs_.push_back(std::move(job)); }
    void appendText(std::string text) { waitingTexts_.push_back(std::move(text)); }

private:
    // send_, remembering whether it was refused.
    bool send(const std::string& text);

    std::string sessionId_;
    std::function<bool(const std::string&)> send_;
    std::function<PrintSetup()> setup_;
    std::function<void()> teardown_;
    bool readyReceived_ = false;
    bool ready_ = false;
    bool jobAnnounced_ = false;
    std::uint64_t chunkBytes_ = kPrintChunkBytesMax;
    std::uint64_t windowChunks_ = 8;
    std::uint64_t maxJobBytes_ = kPrintJobMaxBytes;
    std::optional<PrintJob> current_;
    std::deque<PrintJob> waitingJobs_;
    std::deque<std::string> waitingTexts_;
    // The next chunk's text, kept when the relay refuses it so that it is not read and encoded
    // again; `pendingBytes_` is how many job bytes it carries (0: none).
    std::string pending_;
    std::vector<std::uint8_t> chunk_;  // read buffer, kept between pumps
    std::uint64_t pendingBytes_ = 0;
    bool refused_ = false;
    std::uint64_t sentOffset_ = 0;
    std::uint64_t ackedOffset_ = 0;
};

// The "print.queue" reason for a set-up outcome other than ready.
const char* printUnavailableReason(PrintSetup setup);

}  // namespace host
