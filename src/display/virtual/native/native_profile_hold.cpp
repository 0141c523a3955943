// The native display service's view of a stream profile's hold on the display: read afresh from
// the private folder's records on every question.
#include "display/journals/journal_file_access.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/profile/process_identity.h"
#include "display/virtual/native/native_display_service.h"
#include "foundation/files/data_dir.h"

#include <stdexcept>

namespace host {

std::string NativeDisplayService::profileHoldReasonLocked() const {
    const NativeStreamProfileHoldAccess& hold = access_.profileHold;
    if (!hold.profile || !hold.launch) return "none";
    try {
        const NativeStreamProcessIdentity self = hold.selfIdentity ? hold.selfIdentity() : NativeStreamProcessIdentity{};
        return nativeProfileHoldReason(displayV2_, hold.retirementPhase, *hold.profile, *hold.launch, self, hold.probe);
    } catch (...) {
        return "records_unreadable";
    }
}

NativeStreamProfileHoldAccess platformStreamProfileHoldAccess() {
    const auto folder = hostDataDirectory() / "private";
    NativeStreamProfileHoldAccess hold;
    hold.profile = nativeStreamProfileFileAccess((folder / "native-stream-profile.json").u16string(),
                                                 trustedSystemPathPredicate());
    hold.launch = nativeStreamLaunchFileAccess((folder / "native-stream-launch.json").u16string(),
                                               trustedSystemPathPredicate());
    // The marker's parser belongs to the recovery, a layer above, and the service binds it in
    // its place (host/service/service_components.cpp); read from here alone a marker present
    // cannot be shown retired, so it keeps the display held.
    hold.retirementPhase = [path = (folder / "native-stream-retirement.json").u16string()] {
        const auto text = readNativeJournalFile(path, trustedSystemPathPredicate(), 65536);
        if (text) throw std::runtime_error("native_stream_journal_invalid");
        return std::optional<std::string>();
    };
    hold.selfIdentity = [] { return currentProcessIdentity(); };
    hold.probe = [](const NativeStreamProcessIdentity& p) { return processStateOf(p); };
    return hold;
}

}  // namespace host
