// The QEMU console's topologies: when the console counts as ready (it shows the desktop origin
// and nothing of the host's own covers it), the activation that switches it on with Windows
// choosing the modes, the layout that puts it at the origin with the other displays side by
// side to its right, the roll-back check, and the exact comparison of two console bindings.
// Pure: they read only their arguments and throw std::runtime_error with a reason code.
#pragma once

#include <span>

#include "display/topology/ccd/ccd_records.h"
#include "display/topology/console_profile/console_identity.h"

namespace host {

// Throws "native_topology_mode_invalid" or "display_v2_layout_bounds".
bool qemuConsoleReady(const NativeCcdData& topology, const VerifiedConsoleOutput& binding,
                      std::span<const NativeDisplayTarget> ownedTargets);
// The console path first, then every active path that is not an owned output, with no modes
// (for SDC_TOPOLOGY_SUPPLIED). Throws "qemu_console_identity_changed" or
// "qemu_console_unavailable".
NativeCcdData planQemuConsoleActivation(const NativeCcdData& topology, const VerifiedConsoleOutput& binding,
                                        std::span<const NativeDisplayTarget> ownedTargets);
// With explicit modes (for SDC_USE_SUPPLIED_DISPLAY_CONFIG). Throws
// "qemu_console_identity_changed", "qemu_console_state_invalid", "native_topology_mode_invalid"
// or "display_v2_mode_invalid".
NativeCcdData planQemuConsoleLayout(const NativeCcdData& current, const NativeCcdData& base,
                                    const VerifiedConsoleOutput& binding,
                                    std::span<const NativeDisplayTarget> ownedTargets);
// The same displays in the same modes, and the console and owned outputs where they were.
bool sameConsoleLayout(const NativeCcdData& expected, const NativeCcdData& current,
                       const VerifiedConsoleOutput& binding, std::span<const NativeDisplayTarget> ownedTargets);
// Every identity field equal; whether the output is active is not compared.
bool identicalStreamConsoleIdentity(const VerifiedConsoleOutput& a, const VerifiedConsoleOutput& b);

}  // namespace host
