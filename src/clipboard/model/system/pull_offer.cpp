// The pull engine: ranges, reads, chunk intake, item ends, prefetching, cancellation and expiry.
#include "clipboard/model/system/pull_offer.h"

#include <algorithm>
#include <stdexcept>

#include "clipboard/model/system/data_object.h"

namespace host::clipboard {
namespace {

constexpr std::uint64_t kMaxBuffered = 8388608;
constexpr std::uint64_t kPrefetchLimit = 1048576;

std::atomic<std::uint64_t> nextSeq{1};

[[noreturn]] void fail(const std::string& reason) { throw std::runtime_error(reason); }

}  // namespace

PullWaitAccess platformPullWaitAccess() {
#ifdef _WIN32
    return windowsPullWaitAccess();
#else
    return linuxPullWaitAccess();
#endif
}

PullWaitAccess& sharedPullWaitAccess() {
    static PullWaitAccess access = platformPullWaitAccess();
    return access;
}

std::int32_t reasonToHresult(const std::string& reason) {
    auto is = [&](std::initializer_list<const char*> names) {
        return std::any_of(names.begin(), names.end(), [&](const char* n) { return reason == n; });
    };
    if (reason == "clipboard_timeout") return static_cast<std::int32_t>(0x800705B4);
    if (is({"clipboard_transfer_hash_mismatch", "clipboard_hash_mismatch"})) return static_cast<std::int32_t>(0x80070017);
    if (is({"clipboard_selected_file_changed", "clipboard_selected_file_unavailable", "clipboard_file_unavailable"}))
        return static_cast<std::int32_t>(0x800703EE);
    if (reason == "clipboard_file_locked") return static_cast<std::int32_t>(0x80070020);
    if (is({"clipboard_cancelled", "clipboard_changed"})) return static_cast<std::int32_t>(0x800704C7);
    if (reason == "clipboard_policy_denied") return static_cast<std::int32_t>(0x80070005);
    if (is({"clipboard_offer_expired", "clipboard_transport_closed", "authorization_revoked"}))
        return static_cast<std::int32_t>(0x800704D4);
    return static_cast<std::int32_t>(0x80004005);
}

// ---- PullOffer ----

PullOffer::~PullOffer() {
    if (impl_) expire("clipboard_offer_expired");
    if (dataObject_ != nullptr) dataObject_->release();
}

const std::string& PullOffer::id() const { return impl_->id; }

void expirePullOffer(PullOffer& offer, const std::string& reason) { offer.expire(reason); }

void PullOffer::acceptChunk(std::uint64_t seq, std::uint64_t offset, std::vector<std::uint8_t> data) {
    Impl& d = *impl_;
    Impl::HookCalls calls;
    {
        std::lock_guard lock(d.mutex);
        const auto range = d.answerableLocked(seq);
        if (!range) return;
        if (data.empty() || data.size() > kMaxSourceChunk || offset != range->receivedEnd ||
            data.size() > range->size - range->receivedEnd) {
            d.failRangeLocked(range, "clipboard_chunk_out_of_order_or_bounds", true, calls);
        } else if (range->receivedEnd + data.size() - range->readPosition > kMaxBuffered) {
            d.failRangeLocked(range, "clipboard_transfer_failed", true, calls);
        } else {
            try {
                range->hash->update(data);
            } catch (...) {
                throw std::runtime_error("clipboard_hash_update_failed");
            }
            range->receivedEnd += data.size();
            range->chunks.push_back(PullChunk{offset, std::move(data), 0});
            sharedPullWaitAccess().set(range->event);
        }
    }
    Impl::runHooks(calls);
}

void PullOffer::finishItem(std::uint64_t seq, const std::string& sha256) {
    Impl& d = *impl_;
    Impl::HookCalls calls;
    {
        std::lock_guard lock(d.mutex);
        const auto range = d.answerableLocked(seq);
        if (!range) return;
        if (range->receivedEnd != range->size) {
            d.failRangeLocked(range, "clipboard_transfer_failed", true, calls);
        } else if (range->hash->hexDigest() != sha256) {
            d.failRangeLocked(range, "clipboard_transfer_hash_mismatch", true, calls);
        } else {
            range->complete = true;
            d.inFlight.erase(seq);
            d.releaseRangeLocked(range, calls);
            sharedPullWaitAccess().set(range->event);
            const bool listed = std::find(d.ranges.begin(), d.ranges.end(), range) != d.ranges.end();
            if (!listed && range->offset == 0) d.prefetchLocked(range->fileIndex, calls);
        }
    }
    Impl::runHooks(calls);
}

void PullOffer::failRequest(std::uint64_t seq, const std::string& reason) {
    Impl& d = *impl_;
    Impl::HookCalls calls;
    {
        std::lock_guard lock(d.mutex);
        auto found = d.inFlight.find(seq);
        if (found == d.inFlight.end()) return;
        const auto range = found->second;
        if (range->complete || !range->error.empty()) return;
        d.ranges.erase(std::remove(d.ranges.begin(), d.ranges.end(), range), d.ranges.end());
        range->error = reason.empty() ? "clipboard_transfer_failed" : reason;
        range->chunks.clear();
        sharedPullWaitAccess().set(range->event);
        d.inFlight.erase(seq);
        d.releaseRangeLocked(range, calls);
    }
    Impl::runHooks(calls);
}

void PullOffer::cancel(const std::string& reasonIn, bool abortTransfers) {
    const std::string reason = reasonIn.empty() ? "clipboard_cancelled" : reasonIn;
    Impl& d = *impl_;
    std::vector<std::shared_ptr<PullRange>> collected;
    {
        std::lock_guard lock(d.mutex);
        ++d.cancelGeneration;
        d.cancelReason = reason;
        for (auto& [key, job] : d.jobs) job->cancelled = true;
        if (abortTransfers) {
            d.ranges.clear();
            d.refuseReason = reason;
            d.refuseUntil = sharedPullWaitAccess().now() + std::chrono::milliseconds(4000);
            for (auto& [seq, range] : d.inFlight) collected.push_back(range);
        }
    }
    for (const auto& range : collected) d.closeRange(range, "");
    std::vector<std::shared_ptr<PullRange>> wake;
    {
        std::lock_guard lock(d.mutex);
        if (d.current) wake.push_back(d.current);
        wake.insert(wake.end(), d.queue.begin(), d.queue.end());
        for (auto& [seq, range] : d.inFlight) wake.push_back(range);
    }
    for (const auto& range : wake) sharedPullWaitAccess().set(range->event);
}

void PullOffer::expire(const std::string& reasonIn) {
    const std::string reason = reasonIn.empty() ? "clipboard_offer_expired" : reasonIn;
    Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    if (d.failed) return;
    d.failed = true;
    d.failReason = reason;
    for (auto& [seq, range] : d.inFlight) {
        if (range->error.empty() && !range->complete) {
            range->error = reason;
            range->chunks.clear();
        }
        sharedPullWaitAccess().set(range->event);
    }
    d.inFlight.clear();
    d.queue.clear();
    d.current.reset();
    d.ranges.clear();
    for (auto& [key, job] : d.jobs) job->cancelled = true;
}

// ---- Impl: bookkeeping under the lock ----

void PullOffer::Impl::runHooks(HookCalls& calls) {
    for (auto& call : calls) {
        try {
            call();
        } catch (...) {
        }
    }
    calls.clear();
}

std::uint64_t PullOffer::Impl::effectiveMaxPulls() const {
    if (options.maxPulls == 0) return 1;
    return std::min<std::uint64_t>(options.maxPulls, 4);
}

std::shared_ptr<PullRange> PullOffer::Impl::answerableLocked(std::uint64_t seq) const {
    auto found = inFlight.find(seq);
    if (found == inFlight.end()) return nullptr;
    const auto& range = found->second;
    if (range->cancelled || range->complete || !range->error.empty()) return nullptr;
    return range;
}

bool PullOffer::Impl::refusingLocked() const {
    return !refuseReason.empty() && sharedPullWaitAccess().now() < refuseUntil;
}

std::shared_ptr<PullRange> PullOffer::Impl::newRangeLocked(std::uint64_t fileIndex, std::uint64_t offset) {
    auto range = std::make_shared<PullRange>();
    std::uint32_t error = 0;
    range->event = sharedPullWaitAccess().createEvent(error);
    if (!range->event) fail("clipboard_allocation_failed");
    range->seq = nextSeq.fetch_add(1);
    range->fileIndex = fileIndex;
    range->offset = offset;
    range->size = fileIndex < fileItems.size() ? items[fileItems[fileIndex]].size : 0;
    range->receivedEnd = offset;
    range->readPosition = offset;
    range->ackedOffset = offset;
    range->hash = std::make_unique<Sha256Stream>();
    const bool several = effectiveMaxPulls() > 1;
    range->ackEveryChunks = several ? 22 : 4;
    range->ackEveryBytes = several ? 1013760 : 131072;
    return range;
}

void PullOffer::Impl::sendRangeLocked(const std::shared_ptr<PullRange>& range, HookCalls& calls) {
    current = range;
    range->sent = true;
    if (hooks.sendPull)
        calls.push_back([send = hooks.sendPull, seq = range->seq, id = id, file = range->fileIndex,
                         offset = range->offset] { send(seq, id, file, offset); });
}

void PullOffer::Impl::releaseRangeLocked(const std::shared_ptr<PullRange>& range, HookCalls& calls) {
    if (current == range) current.reset();
    queue.erase(std::remove(queue.begin(), queue.end(), range), queue.end());
    while (!current && !queue.empty()) {
        auto next = queue.front();
        queue.pop_front();
        if (!next->cancelled && next->error.empty()) sendRangeLocked(next, calls);
    }
}

void PullOffer::Impl::cancelSentRangeLocked(const std::shared_ptr<PullRange>& range, HookCalls& calls) {
    range->cancelled = true;
    range->chunks.clear();
    inFlight.erase(range->seq);
    sharedPullWaitAccess().set(range->event);
    if (hooks.sendCancel) calls.push_back([send = hooks.sendCancel, seq = range->seq] { send(seq); });
    releaseRangeLocked(range, calls);
}

void PullOffer::Impl::dropRangeLocked(const std::shared_ptr<PullRange>& range, HookCalls& calls) {
    if (range->sent && !range->complete && range->error.empty() && !range->cancelled) cancelSentRangeLocked(range, calls);
}

void PullOffer::Impl::failRangeLocked(const std::shared_ptr<PullRange>& range, const std::string& reason,
                                      bool tellClient, HookCalls& calls) {
    if (range->complete || !range->error.empty()) return;
    ranges.erase(std::remove(ranges.begin(), ranges.end(), range), ranges.end());
    range->error = reason;
    range->chunks.clear();
    sharedPullWaitAccess().set(range->event);
    if (tellClient && range->sent) {
        if (hooks.sendCancel) calls.push_back([send = hooks.sendCancel, seq = range->seq] { send(seq); });
        if (hooks.reportFailure)
            calls.push_back([report = hooks.reportFailure, seq = range->seq, file = range->fileIndex, reason] {
                report(seq, file, reason);
            });
    }
    inFlight.erase(range->seq);
    releaseRangeLocked(range, calls);
}

void PullOffer::Impl::closeRangeLocked(const std::shared_ptr<PullRange>& range, const std::string& reason,
                                       HookCalls& calls) {
    if (range->cancelled) return;
    ranges.erase(std::remove(ranges.begin(), ranges.end(), range), ranges.end());
    if (range->sent && !range->complete && range->error.empty()) {
        if (hooks.sendCancel) calls.push_back([send = hooks.sendCancel, seq = range->seq] { send(seq); });
        if (!reason.empty() && hooks.reportFailure)
            calls.push_back([report = hooks.reportFailure, seq = range->seq, file = range->fileIndex, reason] {
                report(seq, file, reason);
            });
    }
    range->cancelled = true;
    range->chunks.clear();
    inFlight.erase(range->seq);
    sharedPullWaitAccess().set(range->event);
    releaseRangeLocked(range, calls);
}

void PullOffer::Impl::prefetchLocked(std::uint64_t afterFile, HookCalls& calls) {
    if (kind != "tree" || failed || refusingLocked()) return;
    const std::uint64_t m = effectiveMaxPulls();
    if (ranges.size() >= m) return;
    if (m == 1 && (current || !queue.empty())) return;
    std::uint64_t next = ranges.empty() ? afterFile + 1 : ranges.back()->fileIndex + 1;
    while (next < fileItems.size()) {
        if (m > 1) {
            std::uint64_t onWire = 0;
            for (auto& [seq, r] : inFlight)
                if (r->sent && !r->complete && r->error.empty() && !r->cancelled) ++onWire;
            if (onWire >= m) return;
        }
        const std::uint64_t size = items[fileItems[next]].size;
        if (size == 0) {
            ++next;
            continue;
        }
        if (size > kPrefetchLimit) return;
        auto range = newRangeLocked(next, 0);
        inFlight[range->seq] = range;
        ranges.push_back(range);
        if (m == 1) {
            sendRangeLocked(range, calls);
        } else {
            range->sent = true;
            if (hooks.sendPull)
                calls.push_back([send = hooks.sendPull, seq = range->seq, id = id, file = next] { send(seq, id, file, 0); });
        }
        if (ranges.size() >= m) return;
        ++next;
    }
}

void PullOffer::Impl::changeWaiters(int delta) {
    bool report = false;
    bool value = false;
    {
        std::lock_guard lock(mutex);
        const std::int32_t before = waiters;
        waiters += delta;
        if (before == 0 && waiters > 0) report = value = true;
        if (before > 0 && waiters == 0) report = true;
    }
    if (report && hooks.readersWaiting) {
        try {
            hooks.readersWaiting(value);
        } catch (...) {
        }
    }
}

// ---- Impl: reads ----

std::shared_ptr<PullRange> PullOffer::Impl::openRange(std::uint64_t fileIndex, std::uint64_t offset) {
    HookCalls calls;
    std::shared_ptr<PullRange> result;
    {
        std::unique_lock lock(mutex);
        const std::uint64_t m = effectiveMaxPulls();
        auto found = std::find_if(ranges.begin(), ranges.end(), [&](const std::shared_ptr<PullRange>& r) {
            return r->fileIndex == fileIndex && r->offset == offset && !r->cancelled && r->error.empty();
        });
        if (found != ranges.end() && !failed && !refusingLocked()) {
            result = *found;
            std::vector<std::shared_ptr<PullRange>> skipped(ranges.begin(), found);
            ranges.erase(ranges.begin(), found + 1);
            for (const auto& r : skipped) dropRangeLocked(r, calls);
            if (m > 1 && !current && !result->complete) current = result;
            if (!(!result->complete && m == 1)) prefetchLocked(result->fileIndex, calls);
        } else {
            if (m > 1) {
                auto old = ranges;
                ranges.clear();
                for (const auto& r : old)
                    if (r->sent && !r->complete && r->error.empty() && !r->cancelled) cancelSentRangeLocked(r, calls);
            } else if (!ranges.empty() && ranges.front()->complete) {
                ranges.clear();
            }
            lock.unlock();
            runHooks(calls);
            lock.lock();
            result = newRangeLocked(fileIndex, offset);
            if (failed) {
                result->error = failReason;
                return result;
            }
            if (refusingLocked()) {
                result->error = refuseReason;
                return result;
            }
            if (!ranges.empty() && ranges.front() == current) ranges.clear();
            inFlight[result->seq] = result;
            if (!current) {
                sendRangeLocked(result, calls);
            } else if (!current->readerActive && current->error.empty() && !current->complete) {
                cancelSentRangeLocked(current, calls);
                // Releasing the old current may have sent a queued range; the new read goes after it then.
                if (!current) {
                    sendRangeLocked(result, calls);
                } else {
                    queue.push_back(result);
                }
            } else {
                queue.push_back(result);
            }
            if (m > 1 && offset == 0 && result->sent) prefetchLocked(fileIndex, calls);
        }
    }
    runHooks(calls);
    return result;
}

void PullOffer::Impl::setReaderActive(const std::shared_ptr<PullRange>& range, bool active) {
    std::lock_guard lock(mutex);
    range->readerActive = active;
}

bool PullOffer::Impl::alive() {
    std::function<bool()> check;
    {
        std::lock_guard lock(mutex);
        check = renderPolicy.alive;
    }
    if (!check) return true;
    try {
        return check();
    } catch (...) {
        return false;
    }
}

std::int32_t PullOffer::Impl::status() {
    std::lock_guard lock(mutex);
    return failed ? reasonToHresult(failReason) : 0;
}

void PullOffer::Impl::closeRange(const std::shared_ptr<PullRange>& range, const std::string& reason) {
    HookCalls calls;
    {
        std::lock_guard lock(mutex);
        closeRangeLocked(range, reason, calls);
    }
    runHooks(calls);
}

std::uint64_t PullOffer::Impl::read(const std::shared_ptr<PullRange>& range, std::uint8_t* buffer, std::uint64_t length,
                                    bool& endOfItem, const std::function<bool()>& cancelled) {
    PullWaitAccess& waits = sharedPullWaitAccess();
    endOfItem = false;
    if (!alive()) fail("clipboard_cancelled");
    auto deadline = waits.now() + std::chrono::milliseconds(timeouts.readTimeoutMs);
    bool waiting = false;
    struct WaiterGuard {
        Impl& impl;
        bool& waiting;
        ~WaiterGuard() {
            if (waiting) impl.changeWaiters(-1);
        }
    } guard{*this, waiting};
    for (;;) {
        HookCalls calls;
        std::uint64_t copied = 0;
        bool end = false;
        {
            std::lock_guard lock(mutex);
            if (!range->error.empty()) fail(range->error);
            if (range->cancelled) fail("clipboard_cancelled");
            while (copied < length && !range->chunks.empty()) {
                PullChunk& chunk = range->chunks.front();
                const std::uint64_t n = std::min<std::uint64_t>(length - copied, chunk.data.size() - chunk.consumed);
                std::copy_n(chunk.data.data() + chunk.consumed, n, buffer + copied);
                chunk.consumed += n;
                copied += n;
                range->readPosition += n;
                if (chunk.consumed == chunk.data.size()) {
                    range->ackedOffset = chunk.offset + chunk.data.size();
                    if (!range->complete) {
                        ++range->chunksSinceAck;
                        range->bytesSinceAck += chunk.data.size();
                        if (range->chunksSinceAck >= range->ackEveryChunks || range->bytesSinceAck >= range->ackEveryBytes) {
                            range->chunksSinceAck = 0;
                            range->bytesSinceAck = 0;
                            if (hooks.sendChunkAck)
                                calls.push_back([ack = hooks.sendChunkAck, seq = range->seq, file = range->fileIndex,
                                                 at = range->ackedOffset] { ack(seq, file, at); });
                        }
                    }
                    range->chunks.pop_front();
                }
            }
            if (copied == 0 && range->complete && range->readPosition >= range->size) end = true;
            if (copied == 0 && !end) waits.reset(range->event);
        }
        runHooks(calls);
        if (!alive()) fail("clipboard_cancelled");
        if (end) {
            endOfItem = true;
            return 0;
        }
        if (copied > 0) return copied;
        if (!waiting) {
            waiting = true;
            changeWaiters(1);
        }
        if (cancelled && cancelled()) fail("clipboard_cancelled");
        const auto before = waits.now();
        if (before >= deadline) fail("clipboard_timeout");
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - before).count() + 1;
        const auto slice = static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, 250));
        if (waits.wait(range->event, slice)) deadline = before + std::chrono::milliseconds(timeouts.readTimeoutMs);
        if (!alive()) fail("clipboard_cancelled");
    }
}

}  // namespace host::clipboard
