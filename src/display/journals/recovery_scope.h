// Ties a display change to the interactive logon that asked for it and to the displays that did
// not belong to the system then ("foreign" paths), so recovery can tell whether it still acts
// for the same logon on the same other displays. Records embed it as "scope".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "display/topology/ccd/ccd_records.h"
#include "display/topology/foreign_binding.h"

namespace host {

struct Json;

struct NativeRecoveryScope {
    std::uint32_t session = 0xFFFFFFFFu;
    std::string logon;       // 64 lower-case hex digits of the logon
    std::uint64_t tick = 0;  // GetTickCount64 when the scope was taken
    std::vector<NativeForeignBinding> foreign;

    // Called on the earlier scope with a later one of the same real session and logon.
    bool matches(const NativeRecoveryScope& other) const;
    // Every foreign entry complete with its three device paths.
    bool foreignComplete() const;
    // matches, both complete, and the same foreign entries in any order.
    bool equivalent(const NativeRecoveryScope& other) const;
    // Exactly one entry, with sound device path texts, for every active path of the topology that
    // does not end at an owned target. Throws "native_recovery_scope_invalid" (or toWide's error).
    void validate(const NativeCcdData& topology, std::span<const NativeDisplayTarget> owned) const;
    friend bool operator==(const NativeRecoveryScope&, const NativeRecoveryScope&) = default;
};

// The canonical text; never validates.
std::string recoveryScopeJson(const NativeRecoveryScope& scope);
// Throws "native_recovery_scope_invalid", or "native_baseline_invalid" for a malformed tick.
NativeRecoveryScope parseRecoveryScope(const Json& value);

}  // namespace host
