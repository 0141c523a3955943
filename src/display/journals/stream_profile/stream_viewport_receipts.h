// The receipt the native display service leaves in native-stream-viewport-commit.json after a
// stream resize: a committed viewport, committed tracks, or a resize accepted unchanged. Each
// binds the change to the profile text it started from, the baseline and runtime texts, the leases
// and the recovery scope, so the worker and recovery can finish the resize from disk alone.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "display/journals/display_lease.h"
#include "display/journals/journal_file_access.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/recovery_scope.h"
#include "display/topology/resize_requests.h"
#include "display/topology/topology_plan_records.h"

namespace host {

using NativeResizeRequest = std::variant<StreamResize, NativeTrackResize>;

struct NativeStreamViewportCommit {
    StreamResize request;
    std::string deviceInstanceId;
    std::string profileOperation;
    std::string resizeOperation;
    std::string profileBeforeSha256;
    std::string profileBefore;
    std::string baselineSha256;
    std::string runtimeSha256;
    bool rollback = false;
    NativeDisplayLease before;
    NativeDisplayLease after;
    NativeRecoveryScope scope;
    std::uint64_t lease = 0;
    std::vector<NativeStreamLaunchOutput> outputs;
};

// Where the tracks' outputs were placed; the owned layout for a request's tracks on a baseline
// (the track layout engine's validateOwnedLayout placements), which a commit without rollback must
// equal. It throws for a layout it refuses.
using NativeOwnedPlacements =
    std::function<std::vector<NativeOutputPlacement>(const NativeTopologyBaseline&, std::span<const NativeTrack>)>;

struct NativeStreamTrackCommitEvidence {
    NativeTrackResize request;
    std::string deviceInstanceId;
    std::string profileOperation;
    std::string resizeOperation;
    std::string profileBeforeSha256;
    std::string profileBefore;
    std::string baselineSha256;
    std::string runtimeSha256;
    bool rollback = false;
    NativeDisplayLease before;
    NativeDisplayLease after;
    NativeRecoveryScope scope;
    std::uint64_t lease = 0;
    std::vector<NativeStreamLaunchOutput> outputs;
    std::vector<NativeOutputPlacement> placements;
    std::string runtimeText;   // read with the receipt, never written
    std::string baselineText;  // read with the receipt, never written

    // This commit was made against exactly this baseline text and its placements are the ones the
    // baseline (rollback) or the owned layout of the request (no rollback) gives. Never throws.
    bool matchesBaseline(const std::string& baselineText, const NativeOwnedPlacements& ownedLayout) const;
};

struct NativeStreamViewportCancelEvidence {
    NativeResizeRequest request;
    std::string deviceInstanceId;
    std::string profileOperation;
    std::string resizeOperation;
    std::string profileBeforeSha256;
    std::string profileBefore;
    std::string baselineSha256;
    std::string baseline;
    std::string runtimeSha256;
    NativeDisplayLease current;
    NativeRecoveryScope scope;
    std::uint64_t lease = 0;
    std::vector<NativeStreamLaunchOutput> outputs;
    std::string runtimeText;  // read with the receipt, never written
};

using NativeStreamViewportReceipt =
    std::variant<NativeStreamViewportCommit, NativeStreamTrackCommitEvidence, NativeStreamViewportCancelEvidence>;

// The request's member text without braces, whose SHA-256 a profile's resize names. A tracks
// request must follow the initial topology (epoch 2 or later). Throws "native_stream_journal_invalid".
std::string canonicalResizeRequestText(const NativeResizeRequest& request);

// Each writer checks its record first and refuses a text over the file's cap; each parser accepts
// only the writer's exact text. Failures: "native_stream_journal_invalid", or the error of the
// request, lease, scope, profile or baseline parser that refused its part.
void validateViewportCommitRecord(const NativeStreamViewportCommit& commit);
std::string nativeStreamViewportCommitJson(const NativeStreamViewportCommit& commit);
NativeStreamViewportCommit parseNativeStreamViewportCommit(std::string_view text);

void validateTrackCommitRecord(const NativeStreamTrackCommitEvidence& commit);
std::string nativeStreamTrackCommitJson(const NativeStreamTrackCommitEvidence& commit);
NativeStreamTrackCommitEvidence parseNativeStreamTrackCommit(std::string_view text);

void validateViewportCancelRecord(const NativeStreamViewportCancelEvidence& cancel);
std::string nativeStreamViewportCancelJson(const NativeStreamViewportCancelEvidence& cancel);
NativeStreamViewportCancelEvidence parseNativeStreamViewportCancel(std::string_view text);

// Any of the three kinds, by "kind"; an unknown kind is "native_stream_viewport_receipt_invalid".
NativeStreamViewportReceipt parseViewportReceipt(std::string_view text);

// Cap 131072. The receipt access takes any kind, the commit access the viewport commit only; a
// file of another name throws "native_stream_journal_invalid".
NativeRuntimeJournalAccess nativeStreamViewportReceiptFileAccess(const std::u16string& path, JournalTrust trusted,
                                                                 JournalFileSystem files);
NativeRuntimeJournalAccess nativeStreamViewportReceiptFileAccess(const std::u16string& path, JournalTrust trusted);
NativeRuntimeJournalAccess nativeStreamViewportCommitFileAccess(const std::u16string& path, JournalTrust trusted,
                                                                JournalFileSystem files);
NativeRuntimeJournalAccess nativeStreamViewportCommitFileAccess(const std::u16string& path, JournalTrust trusted);

}  // namespace host
