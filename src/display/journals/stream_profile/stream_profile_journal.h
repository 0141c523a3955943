// The worker's holder of native-stream-profile.json, bound to one virtual display as the
// baseline and runtime journals are. It has its own mutex: the worker's threads share it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "display/journals/journal_file_access.h"
#include "display/journals/stream_profile/stream_profile_evidence.h"
#include "display/journals/stream_profile/stream_profile_record.h"

namespace host {

class NativeStreamProfileJournal {
public:
    explicit NativeStreamProfileJournal(NativeRuntimeJournalAccess access);

    // The first bind reads the file and refuses one of another device; later binds must name the
    // same device and read nothing. Every refusal is "native_stream_journal_invalid" (or the
    // read's and parser's error) and leaves the journal unbound.
    std::optional<NativeStreamProfileRecord> bindDevice(const std::string& deviceInstanceId);
    // The next revision through a compare-and-swap on the text last read or written: false when
    // unbound, for another device, or when the file changed behind this journal. An invalid record
    // throws the writer's error. Which revision may follow which is the stream profile's decision.
    bool write(const NativeStreamProfileRecord& record);
    // The text last read or written.
    std::optional<std::string> lastText() const;

    // ---- The profile's phase machine. Every change is the next revision of the held record,
    // written through the compare-and-swap and read back; a write that fails or reads back
    // otherwise faults the journal for good. Operations name the revision they change (expected);
    // an empty answer means refused or failed. ----

    using RecordCheck = std::function<bool(const NativeStreamProfileRecord&)>;
    using ResizeCheck = std::function<bool(const NativeStreamProfileRecord&, const NativeStreamProfileEvidence&)>;

    // The held revision and the digest of its text; empty unbound, faulted or without a record.
    std::optional<NativeStreamProfileKey> activeKey() const;
    std::optional<NativeStreamProfileRecord> currentRecord() const;
    // This worker owns an active profile with no stop and no resize.
    bool readyForChange() const;
    // expected is current, owned, and the file still holds exactly the text last written.
    bool storedIntact(const NativeStreamProfileKey& expected) const;
    // The held record with the next revision (the stop request's write).
    std::optional<NativeStreamProfileKey> commitNextRevision(NativeStreamProfileRecord record);

    // Revision 1 of a new profile: no record yet, or a restored one of another operation.
    std::optional<NativeStreamProfileKey> commitPrepared(const NativeStreamProfileRecord& record,
                                                         const NativeStreamProfileEvidence& evidence);
    std::optional<NativeStreamProfileKey> activate(const NativeStreamProfileKey& expected,
                                                   const NativeStreamProfileEvidence& evidence);
    std::optional<NativeStreamProfileKey> markRestoring(const NativeStreamProfileKey& expected,
                                                        const NativeStreamProfileEvidence& evidence);
    // A stopped profile whose resize was in flight, restored by the worker that prepared it.
    std::optional<NativeStreamProfileKey> beginRestore(const NativeStreamProfileKey& expected,
                                                       const NativeStreamProfileEvidence& evidence);
    std::optional<NativeStreamProfileKey> markRestored(const NativeStreamProfileKey& expected,
                                                       const NativeStreamProfileEvidence& evidence);
    // Owned no longer, whether or not the write succeeds.
    std::optional<NativeStreamProfileKey> enterRecovery(const NativeStreamProfileKey& expected);
    // A later worker takes over a profile it does not own, at the lease it observes.
    std::optional<NativeStreamProfileKey> rebindRuntime(const NativeStreamProfileKey& expected,
                                                        const NativeStreamProfileEvidence& evidence,
                                                        const RecordCheck& recordCheck, const ResizeCheck& resizeCheck);
    std::optional<NativeStreamProfileKey> recordResize(const NativeStreamProfileKey& expected, const std::string& operation,
                                                       const std::string& requestSha256);
    std::optional<NativeStreamProfileKey> clearResize(const NativeStreamProfileKey& expected,
                                                      const NativeStreamProfileEvidence& evidence,
                                                      const ResizeCheck& resizeCheck);
    // The resize reached the displays: the evidence's newer lease becomes current.
    std::optional<NativeStreamProfileKey> commitResize(const NativeStreamProfileKey& expected,
                                                       const NativeStreamProfileEvidence& evidence,
                                                       const ResizeCheck& resizeCheck);

    bool faulted() const;

private:
    std::optional<NativeStreamProfileKey> currentKeyLocked() const;
    bool isCurrentLocked(const NativeStreamProfileKey& expected) const;
    std::optional<NativeStreamProfileKey> writeLocked(const NativeStreamProfileRecord& record);
    std::optional<NativeStreamProfileKey> commitNextLocked(NativeStreamProfileRecord record);

    mutable std::mutex mutex_;
    NativeRuntimeJournalAccess access_;
    bool bound_ = false;
    bool owned_ = false;
    bool preparedHere_ = false;
    bool faulted_ = false;
    std::string boundDeviceInstanceId_;
    std::optional<std::string> lastText_;
    std::optional<NativeStreamProfileRecord> record_;
};

}  // namespace host
