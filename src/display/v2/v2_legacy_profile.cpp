#include "display/v2/v2_legacy_profile.h"

#include "display/journals/stream_profile/stream_profile_record.h"

namespace host {

std::optional<DisplayV2State> migrateStreamProfileToDisplayV2(std::string_view profileText) {
    const NativeStreamProfileRecord record = parseNativeStreamProfile(profileText);
    if (record.phase == NativeStreamProfilePhase::restored || !record.profile.suppressedConsole) return std::nullopt;
    DisplayV2State state;
    state.session = "v1-migrated";
    state.topology = activeCcdSubset(record.profile.topology, {});
    state.owned = record.profile.targets;
    state.console = record.profile.suppressedConsole;
    return state;
}

}  // namespace host
