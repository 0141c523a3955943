/*
 * Keeps one profile record in step with its file: bindDevice loads it, and later writes are
 * compare-and-swaps against lastText_, the text last read or written. The phase methods take the
 * mutex, check key, ownership and evidence, edit a copy of record_ and hand it to the shared write
 * helpers. The usual path is commitPrepared, activate, markRestoring, markRestored, with resizes
 * recorded and then cleared or committed while active. enterRecovery leaves that path, and
 * beginRestore or rebindRuntime lead back to restoring. A failed write in writeLocked sets
 * faulted_, after which no key is given out.
 */
#include "display/journals/stream_profile/stream_profile_journal.h"

#include <stdexcept>

#include "display/journals/journal_values.h"
#include "foundation/text/text.h"

namespace host {

NativeStreamProfileJournal::NativeStreamProfileJournal(NativeRuntimeJournalAccess access) : access_(std::move(access)) {}

std::optional<NativeStreamProfileRecord> NativeStreamProfileJournal::bindDevice(const std::string& deviceInstanceId) {
    const std::lock_guard lock(mutex_);
    requireJournalValid(isRootDisplayInstanceId(deviceInstanceId));
    if (bound_) {
        requireJournalValid(deviceInstanceId == boundDeviceInstanceId_);
        return record_;
    }
    // A missing file is a valid start: the journal is bound without a record, and the empty
    // lastText_ makes the first replace expect that the file still does not exist.
    std::optional<std::string> text = access_.read();
    std::optional<NativeStreamProfileRecord> record;
    if (text) {
        record = parseNativeStreamProfile(*text);
        requireJournalValid(record->deviceInstanceId == deviceInstanceId);
    }
    // Members are assigned only after reading, parsing and the device check have passed, so an
    // exception above leaves the journal unbound and a later bind reads the file afresh.
    boundDeviceInstanceId_ = deviceInstanceId;
    lastText_ = std::move(text);
    record_ = std::move(record);
    bound_ = true;
    return record_;
}

// Unlike writeLocked, this does not read the file back and a refused swap does not fault the
// journal. The record is stored with the revision the caller gave it.
bool NativeStreamProfileJournal::write(const NativeStreamProfileRecord& record) {
    const std::lock_guard lock(mutex_);
    if (!bound_ || record.deviceInstanceId != boundDeviceInstanceId_) return false;
    std::string text = nativeStreamProfileJson(record);
    if (!access_.replace(lastText_, text)) return false;
    // Updated only after the swap succeeded, because the next swap must expect what the file now
    // holds.
    lastText_ = std::move(text);
    record_ = record;
    return true;
}

std::optional<std::string> NativeStreamProfileJournal::lastText() const {
    const std::lock_guard lock(mutex_);
    return lastText_;
}

namespace {

using Phase = NativeStreamProfilePhase;

}  // namespace

// The Locked helpers expect the caller to hold mutex_. It is not recursive, so they must not call
// the public methods, which lock it again. The key joins the revision with the digest of the whole
// text, so two different texts under the same revision still have different keys.
std::optional<NativeStreamProfileKey> NativeStreamProfileJournal::currentKeyLocked() const {
    if (!bound_ || faulted_ || !record_ || !lastText_) return std::nullopt;
    return NativeStreamProfileKey{record_->revision, sha256Hex(*lastText_)};
}

// True implies bound, not faulted, and both record_ and lastText_ set. The phase methods rely on
// this: they test it first and then dereference record_ without checking it.
bool NativeStreamProfileJournal::isCurrentLocked(const NativeStreamProfileKey& expected) const {
    const auto key = currentKeyLocked();
    return key && isSha256Hex(expected.sha256) && expected == *key;
}

// Counts a write as done only when the file reads back exactly the text sent. Until then lastText_
// and record_ keep their old values.
std::optional<NativeStreamProfileKey> NativeStreamProfileJournal::writeLocked(const NativeStreamProfileRecord& record) {
    try {
        std::string text = nativeStreamProfileJson(record);
        if (access_.replace(lastText_, text)) {
            const std::optional<std::string> back = access_.read();
            if (back && *back == text) {
                lastText_ = std::move(text);
                record_ = record;
                return currentKeyLocked();
            }
        }
    } catch (...) {
    }
    // Reached by a refused swap, a differing read-back and any exception, including one from
    // turning the record into text. The file's content is then uncertain, and nothing in this
    // class clears the flag again.
    faulted_ = true;
    return std::nullopt;
}

std::optional<NativeStreamProfileKey> NativeStreamProfileJournal::commitNextLocked(NativeStreamProfileRecord record) {
    // The highest 32-bit revision has no successor. Refusing here writes nothing and does not
    // fault the journal.
    if (!record_ || record_->revision == 0xFFFFFFFFu) return std::nullopt;
    // Replaces whatever revision the caller's copy carried: with revision 3 held, the write is
    // revision 4.
    record.revision = record_->revision + 1;
    return writeLocked(record);
}

std::optional<NativeStreamProfileKey> NativeStreamProfileJournal::activeKey() const {
    const std::lock_guard lock(mutex_);
    return currentKeyLocked();
}

// Returns a copy, and still answers after a fault with the last record known to be written,
// whereas activeKey is then empty.
std::optional<NativeStreamProfileRecord> NativeStreamProfileJournal::currentRecord() const {
    const std::lock_guard lock(mutex_);
    return record_;
}

bool NativeStreamProfileJournal::faulted() const {
    const std::lock_guard lock(mutex_);
    return faulted_;
}

// A snapshot that can be out of date once the lock is released. recordResize therefore checks the
// same conditions again together with the key.
bool NativeStreamProfileJournal::readyForChange() const {
    const std::lock_guard lock(mutex_);
    return owned_ && !faulted_ && record_ && record_->phase == Phase::active && !record_->stopRequested && !record_->resize;
}

bool NativeStreamProfileJournal::storedIntact(const NativeStreamProfileKey& expected) const {
    const std::lock_guard lock(mutex_);
    try {
        // The key is compared first, so a stale one is refused without touching the file. A read
        // that throws counts as not intact but does not fault the journal.
        return isCurrentLocked(expected) && owned_ && access_.read() == lastText_;
    } catch (...) {
        return false;
    }
}

// Takes no key and does not ask for ownership; apart from the revision, the content is the
// caller's. An unbound journal holds no record, so commitNextLocked refuses it.
std::optional<NativeStreamProfileKey> NativeStreamProfileJournal::commitNextRevision(NativeStreamProfileRecord record) {
    const std::lock_guard lock(mutex_);
    if (faulted_) return std::nullopt;
    return commitNextLocked(std::move(record));
}

std::optional<NativeStreamProfileKey> NativeStreamProfileJournal::commitPrepared(const NativeStreamProfileRecord& record,
                                                                                 const NativeStreamProfileEvidence& evidence) {
    const std::lock_guard lock(mutex_);
    if (!bound_ || faulted_ || record.deviceInstanceId != boundDeviceInstanceId_) return std::nullopt;
    // A restored record may be replaced only by another operation, so an operation that has
    // finished cannot be prepared a second time. A record in any other phase blocks a new profile.
    if (record_ && !(record_->phase == Phase::restored && record_->operation != record.operation)) return std::nullopt;
    if (record.phase != Phase::prepared || record.revision != 1 || record.resizeSequence != 0 || record.stopRequested ||
        record.resize)
        return std::nullopt;
    // Validated before writeLocked, where an invalid record would throw inside the write and fault
    // the journal for good. Here it is just a refusal.
    try {
        validateStreamProfileRecord(record);
    } catch (...) {
        return std::nullopt;
    }
    if (!record.matchesEvidence(evidence, 0, false)) return std::nullopt;
    auto key = writeLocked(record);
    // Both flags are set only after the write is confirmed. preparedHere_ is not cleared later, so
    // it still tells beginRestore who prepared the profile after owned_ has been dropped.
    if (key) owned_ = preparedHere_ = true;
    return key;
}

std::optional<NativeStreamProfileKey> NativeStreamProfileJournal::activate(const NativeStreamProfileKey& expected,
                                                                           const NativeStreamProfileEvidence& evidence) {
    const std::lock_guard lock(mutex_);
    if (!isCurrentLocked(expected) || !owned_ || record_->phase != Phase::prepared || record_->stopRequested ||
        !record_->matchesEvidence(evidence, 1, false))
        return std::nullopt;
    // The change is made on a copy, so record_ stays as it was if the write fails.
    NativeStreamProfileRecord next = *record_;
    next.phase = Phase::active;
    return commitNextLocked(std::move(next));
}

std::optional<NativeStreamProfileKey> NativeStreamProfileJournal::markRestoring(const NativeStreamProfileKey& expected,
                                                                                const NativeStreamProfileEvidence& evidence) {
    const std::lock_guard lock(mutex_);
    // Accepts any phase but restored, so a profile that was prepared and never activated can also
    // be restored. A pending resize is refused here and has to be settled first or go through
    // beginRestore.
    if (!isCurrentLocked(expected) || !owned_ || record_->resize || record_->phase == Phase::restored ||
        !record_->matchesEvidence(evidence, 2, false))
        return std::nullopt;
    NativeStreamProfileRecord next = *record_;
    next.phase = Phase::restoring;
    next.stopRequested = true;
    return commitNextLocked(std::move(next));
}

std::optional<NativeStreamProfileKey> NativeStreamProfileJournal::beginRestore(const NativeStreamProfileKey& expected,
                                                                               const NativeStreamProfileEvidence& evidence) {
    const std::lock_guard lock(mutex_);
    // Asks for preparedHere_ and not owned_, so the preparing worker can still restore after
    // enterRecovery took its ownership away. The stop must already be on record.
    if (!isCurrentLocked(expected) || !preparedHere_ || !record_->resize || !record_->stopRequested ||
        (record_->phase != Phase::active && record_->phase != Phase::recovery))
        return std::nullopt;
    // Comparing the leases can throw; that is treated as a refusal, with nothing written and no
    // fault.
    try {
        if (!sameDisplayLease(record_->current, evidence.lease)) return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    if (!record_->matchesEvidence(evidence, 2, false)) return std::nullopt;
    NativeStreamProfileRecord next = *record_;
    // Dropping the resize is needed for the next step, as markRestored refuses a record that still
    // has one.
    next.resize.reset();
    next.phase = Phase::restoring;
    auto key = commitNextLocked(std::move(next));
    if (key) owned_ = true;
    return key;
}

std::optional<NativeStreamProfileKey> NativeStreamProfileJournal::markRestored(const NativeStreamProfileKey& expected,
                                                                               const NativeStreamProfileEvidence& evidence) {
    const std::lock_guard lock(mutex_);
    if (!isCurrentLocked(expected) || !owned_ || record_->phase != Phase::restoring || record_->resize ||
        !record_->matchesEvidence(evidence, 3, false))
        return std::nullopt;
    NativeStreamProfileRecord next = *record_;
    next.phase = Phase::restored;
    auto key = commitNextLocked(std::move(next));
    // The profile is finished, so ownership ends. commitPrepared can then start one for another
    // operation and takes ownership again.
    if (key) owned_ = false;
    return key;
}

std::optional<NativeStreamProfileKey> NativeStreamProfileJournal::enterRecovery(const NativeStreamProfileKey& expected) {
    const std::lock_guard lock(mutex_);
    // Ownership is not required. A refusal on this line returns before owned_ is touched, so a
    // stale key does not cost the worker its ownership.
    if (!isCurrentLocked(expected) || record_->phase == Phase::restored) return std::nullopt;
    NativeStreamProfileRecord next = *record_;
    // A pending resize is kept in the record, so that beginRestore or rebindRuntime can still see
    // it and settle it.
    next.phase = Phase::recovery;
    next.stopRequested = true;
    auto key = commitNextLocked(std::move(next));
    owned_ = false;
    return key;
}

std::optional<NativeStreamProfileKey> NativeStreamProfileJournal::rebindRuntime(const NativeStreamProfileKey& expected,
                                                                                const NativeStreamProfileEvidence& evidence,
                                                                                const RecordCheck& recordCheck,
                                                                                const ResizeCheck& resizeCheck) {
    const std::lock_guard lock(mutex_);
    // Both checks are called while mutex_ is held, so they must not call back into this journal. A
    // missing recordCheck refuses instead of passing.
    if (!isCurrentLocked(expected) || owned_ || record_->phase == Phase::restored || !recordCheck || !recordCheck(*record_))
        return std::nullopt;
    bool sameLease = false;
    try {
        sameLease = sameDisplayLease(evidence.lease, record_->current);
    } catch (...) {
        return std::nullopt;
    }
    // With the lease unchanged, resizeCheck is needed only if a resize is pending. With another
    // lease it is always needed, and an older generation is refused before it runs: with
    // generation 3 current, 2 is refused and 4 goes to the check.
    if (sameLease) {
        if (record_->resize && (!resizeCheck || !resizeCheck(*record_, evidence))) return std::nullopt;
    } else if (evidence.lease.generation < record_->current.generation || !resizeCheck || !resizeCheck(*record_, evidence)) {
        return std::nullopt;
    }
    if (!record_->matchesEvidence(evidence, 2, !sameLease)) return std::nullopt;
    NativeStreamProfileRecord next = *record_;
    next.current = evidence.lease;
    next.resize.reset();
    next.phase = Phase::restoring;
    next.stopRequested = true;
    auto key = commitNextLocked(std::move(next));
    // Ownership follows the confirmed write, and markRestored needs it to finish the restore.
    if (key) owned_ = true;
    return key;
}

std::optional<NativeStreamProfileKey> NativeStreamProfileJournal::recordResize(const NativeStreamProfileKey& expected,
                                                                               const std::string& operation,
                                                                               const std::string& requestSha256) {
    const std::lock_guard lock(mutex_);
    if (!isCurrentLocked(expected) || !owned_ || record_->phase != Phase::active || record_->stopRequested || record_->resize ||
        record_->resizeSequence == 0xFFFFFFFFu || !isSha256Hex(operation) || !isSha256Hex(requestSha256))
        return std::nullopt;
    NativeStreamProfileRecord next = *record_;
    next.resizeSequence += 1;
    // The resize carries the sequence just counted up, so the first resize of a new profile, which
    // starts at 0, is number 1 in both places.
    next.resize = NativeStreamProfileResize{operation, requestSha256, next.resizeSequence};
    return commitNextLocked(std::move(next));
}

std::optional<NativeStreamProfileKey> NativeStreamProfileJournal::clearResize(const NativeStreamProfileKey& expected,
                                                                              const NativeStreamProfileEvidence& evidence,
                                                                              const ResizeCheck& resizeCheck) {
    const std::lock_guard lock(mutex_);
    // The caller's check runs last, once all the conditions on the record and the evidence hold.
    if (!isCurrentLocked(expected) || !owned_ || record_->phase != Phase::active || !record_->resize || !resizeCheck ||
        !record_->matchesEvidence(evidence, 1, false) || !resizeCheck(*record_, evidence))
        return std::nullopt;
    NativeStreamProfileRecord next = *record_;
    // The lease and resizeSequence stay as they are. If resize 1 is cleared here, the next one
    // recorded is number 2, so a number is not used twice.
    next.resize.reset();
    return commitNextLocked(std::move(next));
}

std::optional<NativeStreamProfileKey> NativeStreamProfileJournal::commitResize(const NativeStreamProfileKey& expected,
                                                                               const NativeStreamProfileEvidence& evidence,
                                                                               const ResizeCheck& resizeCheck) {
    const std::lock_guard lock(mutex_);
    // The new lease must come from the same service process and have a strictly higher generation:
    // with 2 current, evidence at 2 is refused and 3 can pass. An unchanged lease belongs to
    // clearResize.
    if (!isCurrentLocked(expected) || !owned_ || record_->phase != Phase::active || !record_->resize || !resizeCheck ||
        evidence.lease.servicePid != record_->current.servicePid ||
        evidence.lease.generation <= record_->current.generation || !record_->matchesEvidence(evidence, 1, true) ||
        !resizeCheck(*record_, evidence))
        return std::nullopt;
    NativeStreamProfileRecord next = *record_;
    // Later steps compare their evidence with this lease, so it is replaced in the same revision
    // that removes the resize.
    next.current = evidence.lease;
    next.resize.reset();
    return commitNextLocked(std::move(next));
}

}  // namespace host
