/*
 * Reduces the inputs of a restore to a record of SHA-256 digests with the operation and executor
 * beside them. The context text and the two topologies are digested first, and the plan digest is
 * then taken over those three. Equal inputs give equal digests, so a later build can be compared
 * with an earlier record.
 */
#include "display/recovery/expired/expired_console_build.h"

#include <algorithm>

#include "display/journals/journal_values.h"
#include "display/journals/recovery_scope.h"
#include "display/journals/stream_profile/console_binding.h"
#include "display/journals/stream_profile/stream_profile_payload.h"
#include "display/topology/path_fingerprints.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {

std::string expiredConsoleContextText(const NativeStreamExpiredConsoleInputs& inputs) {
    // Sorted in a copy so that the order of the input does not affect the digest: {3, 1} and {1,
    // 3} both give [1,3].
    std::vector<std::int32_t> absent = inputs.absentKinds;
    std::sort(absent.begin(), absent.end());
    std::string list = "[";
    for (std::size_t i = 0; i < absent.size(); ++i) list += (i != 0 ? "," : "") + std::to_string(absent[i]);
    list += "]";
    const NativeStreamProfileRecord& profile = inputs.profile;
    return streamProfilePayloadJson(profile.profile) + recoveryScopeJson(profile.scope) + consoleBindingJson(profile.console) +
           jsonQuote(profile.deviceInstanceId) + "|privateAbsent:" + list;
}

NativeStreamExpiredConsoleRecord buildExpiredConsoleRecord(const NativeStreamExpiredConsoleInputs& inputs,
                                                           const NativeStreamExpiredConsoleRecord& source,
                                                           const NativeStreamExpiredConsoleExecutor& executor) {
    NativeStreamExpiredConsoleRecord record;
    record.operation = source.operation;
    record.profileSha256 = sha256Hex(inputs.profileText);
    record.launchSha256 = sha256Hex(inputs.launchText);
    record.contextSha256 = sha256Hex(expiredConsoleContextText(inputs));
    const NativeStreamProfilePayload& payload = inputs.profile.profile;
    // The profile's targets are taken out of both topologies, so the two digests cover only the
    // remaining displays.
    record.beforeSha256 = topologyFingerprintSha256(ccdWithoutTargets(payload.layout, payload.targets));
    record.restoredSha256 = topologyFingerprintSha256(ccdWithoutTargets(payload.topology, payload.targets));
    // Needs the three digests above to be set already.
    record.planSha256 = sha256Hex(record.contextSha256 + record.beforeSha256 + record.restoredSha256);
    record.ledgerSha256 = sha256Hex(expiredConsoleLedgerJson(inputs.ledger, inputs.snapshots));
    record.executor = executor;
    nativeStreamExpiredConsoleJson(record);
    requireJournalValid(record.operation != inputs.profile.operation);
    return record;
}

}  // namespace host
