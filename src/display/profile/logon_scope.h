// The recovery scope of a Windows logon, built from what a token and the logon session say of it.
// The logon is kept only as a digest, so two processes can agree that they act for the same
// logon without any file naming the user's SID or logon id.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "display/journals/recovery_scope.h"
#include "display/topology/topology_plan_records.h"

namespace host {

// What one token's statistics, session id and user, and the logon session data of its
// authentication id, report.
struct NativeLogonFacts {
    std::uint32_t tokenSession = 0xFFFFFFFFu;
    std::int32_t authenticationHigh = 0;
    std::uint32_t authenticationLow = 0;
    std::uint32_t logonSession = 0;  // the logon session data's Session: 0 or the token's session
    std::int64_t logonTime = 0;
    std::uint32_t logonType = 0;
    bool sidMatchesToken = false;  // the logon session's SID is valid and the token user's
    std::string sid;               // the SID in its "S-1-..." text
};

// "native-recovery-logon-v1|<session>|<high>:<low>|<logon time>|<SID>", decimal numbers.
std::string nativeRecoveryLogonDescription(std::uint32_t session, const NativeLogonFacts& facts);

// The scope of one token's own logon at tick: only interactive logons (2, 10, 11, 12) of that
// session with a positive logon time and the token's own SID have one. Throws
// "native_recovery_scope_unavailable"; the description is wiped before it is freed.
NativeRecoveryScope logonScopeFromFacts(std::uint32_t session, const NativeLogonFacts& facts, std::uint64_t tick);

// The digest both halves of a split (elevated and limited) token give: the two halves' digests
// ordered, so either half yields the same logon.
std::string linkedLogonDigest(const std::string& first, const std::string& second);

// The token's elevation type: 1 default, 2 full, 3 limited.
struct NativeLinkedTokenFacts {
    std::uint32_t elevationType = 0;
    std::uint32_t linkedElevationType = 0;
    std::uint32_t linkedSession = 0xFFFFFFFFu;
    bool sameUser = false;                  // TokenUser of both halves names the same SID
    bool backLinkSameAuthentication = false;  // the linked token's own link has the token's logon id
    std::uint32_t backLinkSession = 0xFFFFFFFFu;
};

// The scope of a token whose own logon gave own, and whose linked half (when elevation splits it)
// gave linked. Throws "native_recovery_scope_unavailable" for another elevation type or a linked
// half that is not the other half of the same logon.
NativeRecoveryScope scopeWithLinkedHalf(NativeRecoveryScope own, const NativeLinkedTokenFacts& link,
                                        const std::function<NativeRecoveryScope()>& linked, std::uint64_t tick);

// The scope of a token's logon (TOKEN_QUERY), with both halves of a split token giving the same
// digest; of the user of a Windows session; of this process. Throw
// "native_recovery_scope_unavailable" on every failure. Windows only: elsewhere they always throw.
NativeRecoveryScope recoveryScopeFromToken(std::uintptr_t token, std::uint32_t session);
NativeRecoveryScope recoveryScopeForSession(std::uint32_t session);
NativeRecoveryScope recoveryScopeForCurrentProcess();

// identify()'s scope with one foreign entry (from describe) per active path of the baseline that
// does not end at an owned target, checked against the baseline. Throws what identify and
// describe throw and "native_recovery_scope_invalid".
NativeRecoveryScope captureNativeRecoveryScope(const NativeTopologyBaseline& baseline,
                                               std::function<NativeRecoveryScope()> identify,
                                               std::function<NativeForeignBinding(const DisplayConfigPath&)> describe);

}  // namespace host
