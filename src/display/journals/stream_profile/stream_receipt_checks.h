// A viewport receipt set against a stream profile and what the worker observes now: whether the
// receipt closes exactly the profile's pending resize with the lease, runtime and displays seen,
// and, for recovery, whether a receipt found on disk reached the displays. Every check answers
// true or false and never throws, except where a journal read fails.
#pragma once

#include <string>

#include "display/journals/display_lease.h"
#include "display/journals/journal_file_access.h"
#include "display/journals/stream_profile/stream_profile_evidence.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/journals/stream_profile/stream_viewport_receipts.h"

namespace host {

// A committed track resize against the profile, the evidence, the request, the runtime text and
// the baseline text read with the receipt. allowStopped: a recovery worker after a stop.
bool trackCommitConsistent(const NativeStreamProfileRecord& profile, const NativeStreamProfileEvidence& evidence,
                           const NativeTrackResize& request, const NativeStreamTrackCommitEvidence& commit,
                           const std::string& runtimeText, const std::string& baselineText, bool allowStopped,
                           const NativeOwnedPlacements& ownedLayout);

// An unchanged resize: the cancel answers this request, the lease and runtime still hold, and no
// foreign display changed since the baseline.
bool viewportCancelConsistent(const NativeStreamProfileRecord& profile, const NativeStreamProfileEvidence& evidence,
                              const NativeResizeRequest& request, const NativeStreamViewportCancelEvidence& cancel,
                              const std::string& runtimeText, bool allowStopped);

// A tracks resize that ended with the displays as they were before it: the receipt is a
// rolled-back track commit of exactly `request` that matches the baseline text, or a cancel of
// it, which `profile` succeeds, written at the runtime text read now. A viewport commit never
// matches.
bool trackCommitMatchesResize(const NativeStreamViewportReceipt& receipt, const NativeTrackResize& request,
                              const std::string& baselineText, const NativeStreamProfileRecord& profile,
                              const std::string& runtimeText);

// Recovery: the receipt's change reached the displays while the profile on disk still shows the
// state before it, so its lease can be trusted. A track commit is set against the baseline file
// read through baselineFile; that read's errors pass.
bool receiptAppliedToProfile(const NativeStreamViewportReceipt& receipt, const NativeRuntimeJournalAccess& baselineFile,
                             const NativeStreamProfileRecord& profile, const NativeDisplayLease& lease,
                             const std::string& runtimeText, const NativeOwnedPlacements& ownedLayout);

// The service's recovery of a profile whose lease a resize moved: native-stream-viewport-commit.json,
// read with native-display-runtime.json beside it, shows that resize reached the displays at
// `lease`. False when either file is missing or the receipt does not parse; read errors pass.
bool resizeReceiptConfirmsProfile(const NativeRuntimeJournalAccess& receiptFile,
                                  const NativeRuntimeJournalAccess& runtimeFile,
                                  const NativeRuntimeJournalAccess& baselineFile, const NativeStreamProfileRecord& profile,
                                  const NativeDisplayLease& lease, const NativeOwnedPlacements& ownedLayout);

}  // namespace host
