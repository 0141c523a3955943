#include "display/profile/logon_scope.h"

#include <stdexcept>

#include "display/topology/ccd/ccd_records.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/text/text.h"

namespace host {
namespace {

[[noreturn]] void unavailable() { throw std::runtime_error("native_recovery_scope_unavailable"); }

bool interactiveLogon(std::uint32_t type) { return type == 2 || type == 10 || type == 11 || type == 12; }

bool realSession(std::uint32_t session) { return session != 0 && session != 0xFFFFFFFFu; }

}  // namespace

std::string nativeRecoveryLogonDescription(std::uint32_t session, const NativeLogonFacts& facts) {
    return "native-recovery-logon-v1|" + std::to_string(session) + "|" + std::to_string(facts.authenticationHigh) +
           ":" + std::to_string(facts.authenticationLow) + "|" + std::to_string(facts.logonTime) + "|" + facts.sid;
}

NativeRecoveryScope logonScopeFromFacts(std::uint32_t session, const NativeLogonFacts& facts, std::uint64_t tick) {
    if (!realSession(session) || facts.tokenSession != session) unavailable();
    if (!facts.sidMatchesToken || facts.sid.empty()) unavailable();
    if (facts.logonSession != 0 && facts.logonSession != session) unavailable();
    if (facts.logonTime <= 0 || !interactiveLogon(facts.logonType)) unavailable();
    std::string description = nativeRecoveryLogonDescription(session, facts);
    NativeRecoveryScope scope;
    scope.session = session;
    scope.logon = sha256Hex(description);
    scope.tick = tick;
    secureZero(description);
    return scope;
}

std::string linkedLogonDigest(const std::string& first, const std::string& second) {
    const bool firstLow = first <= second;
    return sha256Hex("native-recovery-linked-logon-v1|" + (firstLow ? first : second) + "|" +
                     (firstLow ? second : first));
}

NativeRecoveryScope scopeWithLinkedHalf(NativeRecoveryScope own, const NativeLinkedTokenFacts& link,
                                        const std::function<NativeRecoveryScope()>& linked, std::uint64_t tick) {
    if (link.elevationType == 1) return own;
    if (link.elevationType != 2 && link.elevationType != 3) unavailable();
    const std::uint32_t otherType = link.elevationType == 2 ? 3 : 2;
    if (!link.sameUser || link.linkedSession != own.session || link.linkedElevationType != otherType ||
        !link.backLinkSameAuthentication || link.backLinkSession != own.session || !linked)
        unavailable();
    const NativeRecoveryScope other = linked();
    own.logon = linkedLogonDigest(own.logon, other.logon);
    own.tick = tick;
    return own;
}

NativeRecoveryScope captureNativeRecoveryScope(const NativeTopologyBaseline& baseline,
                                               std::function<NativeRecoveryScope()> identify,
                                               std::function<NativeForeignBinding(const DisplayConfigPath&)> describe) {
    // Both operations are released before returning, whatever they hold.
    const auto identifyOnce = std::move(identify);
    const auto describeEach = std::move(describe);
    NativeRecoveryScope scope = identifyOnce();
    for (const DisplayConfigPath& path : baseline.ccd.paths) {
        if ((path.flags & kPathActive) == 0) continue;
        bool owned = false;
        for (const NativeDisplayTarget& t : baseline.targets)
            owned = owned || (path.targetInfo.adapterId.LowPart == t.adapterLow &&
                              path.targetInfo.adapterId.HighPart == t.adapterHigh && path.targetInfo.id == t.target);
        if (!owned) scope.foreign.push_back(describeEach(path));
    }
    scope.validate(baseline.ccd, baseline.targets);
    return scope;
}

}  // namespace host
