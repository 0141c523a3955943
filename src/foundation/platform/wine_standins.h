// The few judgements that a test build of the Windows programs answers for Wine, which cannot
// give what they judge: the owner and access list the host gives its files and objects, the
// sessions' records, a virtual display driver. Built only with ZORVANE_WINE_STANDINS (off in
// every user's build, where every answer below is "no" and nothing is logged); even there a
// stand-in acts only under Wine, answers its one judgement and never a write (the writes that
// set access lists still run, and their failures still count), and names itself once per process
// on standard error ("zorvane wine stand-in: ...").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "foundation/diagnostics/display_state.h"
#include "foundation/files/data_dir.h"

namespace host {

enum class WineStandIn : unsigned {
    TrustedPath,       // a path's owner and access list (Wine makes both from the mode bits)
    LocalSystem,       // a process's account (Wine runs every process, services too, as its one user)
    ActiveSession,     // the active user session (Wine enumerates no sessions)
    SessionUnlocked,   // a session's lock state (Wine has no WTSSessionInfoEx record)
    VirtualDisplay,    // the virtual display driver's monitor (Wine has no display driver model)
    Count,
};

// True in the test build that holds the stand-ins, false in every other.
bool wineStandInsBuilt();
// Built, and this process runs under Wine.
bool wineStandInsActive();
// Writes the stand-in's line once per process (the first detail given is the one shown).
void noteWineStandIn(WineStandIn which, std::string_view detail);

// The trust judgement of a path whose facts failed `policy`: true when Wine made them (the
// owner is the prefix's user, as Wine reports for every file) and no one but SYSTEM,
// Administrators or that user may write there. Any right to write for anyone else still fails.
bool wineStandInTrustsPath(const SecurityFacts& facts, AccessPolicy policy, const std::filesystem::path& path);
// The same judgement of an open file or folder, read back through its handle (`what` names it in
// the stand-in's line): for a list the host has just set, which Wine keeps only as mode bits.
bool wineStandInTrustsHandle(void* handle, std::string_view what);
// A process whose token user is `sid` (a SID) runs as LocalSystem: true when Wine runs and the
// SID is the prefix's one user, the account Wine runs its services as.
bool wineStandInRunsAsLocalSystem(const void* sid);
// The active user session when Wine's enumeration succeeded with no session at all: the console
// session (Wine's desktop), if there is one.
std::optional<std::uint32_t> wineStandInActiveSession(std::uint32_t consoleSession, std::size_t enumerated);
// A session's lock state when Wine gave no record: unlocked for the console session (Wine has no
// lock screen), no answer for any other.
std::optional<bool> wineStandInSessionUnlocked(std::uint32_t sessionId);
// The host's virtual display when the display helper answered that none is installed
// ("virtual_display_not_installed"): Wine's own desktop monitors as Wine lists them (at most
// two, the primary first), numbered "0" and "1" as the driver's are. No answer otherwise.
std::optional<DisplayState> wineStandInVirtualDisplay(const DisplayState& helper);

}  // namespace host
