#include "print/print_channel.h"

#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "foundation/events/event_log.h"
#include "foundation/text/text.h"
#include "print/print_action.h"

namespace host {
namespace {

// A whole number in [min, max]; missing members and other kinds never are.
bool limit(const Json& limits, std::string_view key, double min, double max, std::uint64_t& out) {
    const Json& value = jsonMember(&limits, key);
    if (!value.isNumber()) return false;
    const double x = std::get<double>(value);
    if (!isWholeNumberInRange(x, min, max)) return false;
    out = static_cast<std::uint64_t>(x);
    return true;
}

std::string u64(std::uint64_t value) { return std::to_string(value); }

}  // namespace

const char* printUnavailableReason(PrintSetup setup) {
    switch (setup) {
        case PrintSetup::driverUnavailable: return "print_driver_unavailable";
        case PrintSetup::spoolerUnavailable: return "print_spooler_unavailable";
        case PrintSetup::nameConflict: return "print_name_conflict";
        default: return "print_setup_failed";
    }
}

PrintChannel::PrintChannel(std::string sessionId, std::function<bool(const std::string&)> send,
                           std::function<PrintSetup()> setup, std::function<void()> teardown)
    : sessionId_(std::move(sessionId)), send_(std::move(send)), setup_(std::move(setup)), teardown_(std::move(teardown)) {}

PrintChannel::~PrintChannel() { close(); }

bool PrintChannel::handleMessage(const Json& message) {
    const std::string type = jsonString(&jsonMember(&message, "type"));
    if (type == "print.error" || type == "print.channel.closed") return false;
    if (type == "print.ready") {
        if (readyReceived_) return false;
        if (jsonString(&jsonMember(&message, "sessionId")) != sessionId_ ||
            jsonString(&jsonMember(&message, "protocol")) != "print-v1")
            return false;
        const Json& limits = jsonMember(&message, "limits");
        std::uint64_t chunk = 0, window = 0, maxJob = 0;
        if (!limit(limits, "chunkBytes", kPrintChunkBytesMin, kPrintChunkBytesMax, chunk) ||
            !limit(limits, "windowChunks", 1, kPrintWindowChunksMax, window) ||
            !limit(limits, "maxJobBytes", 1, static_cast<double>(kPrintClientMaxJobBytes), maxJob))
            return false;
        chunkBytes_ = chunk;
        windowChunks_ = window;
        maxJobBytes_ = maxJob < kPrintJobMaxBytes ? maxJob : kPrintJobMaxBytes;
        readyReceived_ = true;
        PrintSetup outcome = PrintSetup::failed;
        if (setup_) outcome = setup_();
        ready_ = outcome == PrintSetup::ready;
        send_(ready_ ? std::string(R"({"type":"print.queue","state":"ready"})")
                     : std::string(R"({"type":"print.queue","state":"unavailable","reason":")") +
                           printUnavailableReason(outcome) + "\"}");
        return true;
    }
    if (!readyReceived_) return false;
    const std::string jobId = jsonString(&jsonMember(&message, "jobId"));
    if (type == "print.ack") {
        const Json& offset = jsonMember(&message, "offset");
        if (current_ && current_->jobId == jobId && offset.isNumber()) {
            const double x = std::get<double>(offset);
            if (isWholeNumberInRange(x, static_cast<double>(ackedOffset_) + 1, static_cast<double>(sentOffset_)))
                ackedOffset_ = static_cast<std::uint64_t>(x);
        }
    } else if (type == "print.cancel") {
        if (current_ && current_->jobId == jobId) {
            logPrintActionFrom(printClientSource(sessionId_), 8, true);
            current_.reset();
            pendingBytes_ = 0;
        }
    } else if (type == "print.result") {
        const std::string result = jsonString(&jsonMember(&message, "result"));
        // The client can send these at any rate: its repeats are counted, not each written.
        const std::string source = printClientSource(sessionId_);
        if (result == "printed") logPrintActionFrom(source, 21, true);
        else if (result == "saved") logPrintActionFrom(source, 22, true);
        else if (result == "cancelled") logPrintActionFrom(source, 23, false);
        else logPrintActionFrom(source, 24, false);
    }
    return true;
}

void PrintChannel::skip(const char* reason) {
    if (ready_) waitingTexts_.push_back(std::string(R"({"type":"print.skipped","reason":")") + reason + "\"}");
}

bool PrintChannel::send(const std::string& text) {
    refused_ = !send_(text);
    return !refused_;
}

void PrintChannel::pump() {
    if (!readyReceived_ || !ready_) return;
    while (!waitingTexts_.empty()) {
        if (!send(waitingTexts_.front())) return;
        waitingTexts_.pop_front();
    }
    std::vector<std::uint8_t>& bytes = chunk_;
    for (;;) {
        if (!current_) {
            if (waitingJobs_.empty()) return;
            current_ = std::move(waitingJobs_.front());
            waitingJobs_.pop_front();
            pendingBytes_ = 0;
            sentOffset_ = 0;
            ackedOffset_ = 0;
            jobAnnounced_ = false;
        }
        const std::string id = jsonQuote(current_->jobId);
        if (!jobAnnounced_) {
            if (!send(R"({"type":"print.job","jobId":)" + id + R"(,"format":"pdf","size":)" + u64(current_->size) +
                       R"(,"title":)" + jsonQuote(current_->title) + "}"))
                return;
            jobAnnounced_ = true;
        }
        bool dropped = false;
        while (sentOffset_ < current_->size) {
            if (pendingBytes_ != 0) {
                if (!send(pending_)) return;
                sentOffset_ += pendingBytes_;
                pendingBytes_ = 0;
                continue;
            }
            const std::uint64_t rest = current_->size - sentOffset_;
            const std::uint64_t n = rest < chunkBytes_ ? rest : chunkBytes_;
            if (sentOffset_ + n - ackedOffset_ > chunkBytes_ * windowChunks_) return;
            bytes.resize(static_cast<std::size_t>(n));
            // Built in one buffer: the chunk is encoded straight into its text.
            bool failed = !current_->read || !current_->read(sentOffset_, bytes.data(), n);
            if (!failed) {
                try {
                    // Chunks of one size keep the text's size: it is written over in place,
                    // not cleared and filled first.
                    const std::string head =
                        R"({"type":"print.chunk","jobId":)" + id + R"(,"offset":)" + u64(sentOffset_) + R"(,"data":")";
                    const std::size_t data = (bytes.size() + 2) / 3 * 4;
                    pending_.resize(head.size() + data + 2);
                    std::memcpy(pending_.data(), head.data(), head.size());
                    writeBase64(pending_.data() + head.size(), std::span<const std::uint8_t>(bytes.data(), bytes.size()));
                    std::memcpy(pending_.data() + head.size() + data, "\"}", 2);
                } catch (...) {
                    failed = true;
                }
            }
            if (failed) {
                pending_.clear();
                logPrintAction(26, false, 0, 0);
                send(R"({"type":"print.cancel","jobId":)" + id + "}");
                current_.reset();
                dropped = true;
                break;
            }
            pendingBytes_ = n;
        }
        if (dropped) continue;
        if (!send(R"({"type":"print.end","jobId":)" + id + R"(,"sha256":")" + current_->sha256 + "\"}")) return;
        logPrintAction(4, true, 0, 0);
        current_.reset();
    }
}

void PrintChannel::close() {
    if (ready_ && teardown_) {
        try {
            teardown_();
        } catch (...) {
        }
    }
    endOperationalEventSource(printClientSource(sessionId_));
    if (readyReceived_) {
        const std::uint32_t expected = (current_ ? 1u : 0u) + static_cast<std::uint32_t>(waitingJobs_.size());
        logPrintAction(25, true, 0, expected);
    }
    readyReceived_ = false;
    ready_ = false;
    current_.reset();
    pending_ = std::string();
    chunk_ = std::vector<std::uint8_t>();
    pendingBytes_ = 0;
    refused_ = false;
    waitingJobs_.clear();
    waitingTexts_.clear();
}

}  // namespace host
