// The table through which all topology code reaches Windows (snapshot, configure, continue
// check, clock, pause), the armed two-phase configure that every SetDisplayConfig call goes
// through, and the activation query's three snapshots in a row.
#pragma once

#include <cstdint>
#include <functional>

#include "display/topology/ccd/ccd_records.h"
#include "display/topology/ccd/ccd_snapshot.h"

namespace host {

using NativeConfigure = std::function<std::int32_t(const NativeCcdData&, std::uint32_t flags)>;

struct NativeTopologyAccess {
    std::function<NativeCcdData()> query;
    NativeConfigure configure;
    std::function<bool()> interactive;
    std::function<std::uint64_t()> now = defaultNow;
    std::function<void()> sleep = defaultSleep;

    static std::uint64_t defaultNow();  // monotonic milliseconds
    static void defaultSleep();         // about 50 ms
};

// Only applies what was validated immediately before with the same input: validate then apply
// with the same snapshot; an apply without that validation answers 1237, flags asking for both
// or neither of validate and apply answer 87 (and change nothing). Active paths that the raw
// query reports packed without the virtual-mode flag are handed back packed. Never throws
// (13 for an unexpected failure, a query's Windows code when the raw query fails).
NativeConfigure nativeCcdWireConfigure(std::function<NativeCcdData()> rawQuery, NativeConfigure apply);

// Active, all, active (flags 18, 17, 18), unpacked, checked by stableActivationCcd.
NativeCcdData queryNativeActivationCcd(const NativeCcdQueryAccess& access);

// The bindings: Windows's CCD calls, or the simulated display world's.
NativeCcdQueryAccess platformNativeCcdQueryAccess();
// SetDisplayConfig with the supplied tables.
std::int32_t platformSetDisplayConfig(const NativeCcdData& data, std::uint32_t flags);
// query := all paths, unpacked; configure := the wire configure over the active raw query.
NativeTopologyAccess platformNativeTopologyAccess(std::function<bool()> interactive);

}  // namespace host
