#include "display/recovery/expired/expired_authority_check.h"

#include "display/journals/journal_values.h"

namespace host {
namespace {

using State = NativeStreamProcessState;
using Presence = NativeStreamExpiredConsolePresence;

// How often identity is listed, and whether every listing has the wanted state.
bool listedOnceAs(const NativeStreamExpiredConsoleAuthorityProof& proof, const NativeStreamProcessIdentity& identity,
                  State wanted) {
    int seen = 0;
    for (const auto& entry : proof.processes) {
        if (!(entry.process == identity)) continue;
        if (entry.state != wanted) return false;
        ++seen;
    }
    return seen == 1;
}

}  // namespace

bool expiredProofAnswers(const NativeStreamExpiredConsoleAuthorityProof& proof,
                         const NativeStreamExpiredConsoleAuthorityRequest& request, std::uint64_t now, std::string& token) {
    const NativeStreamExpiredConsoleRecord& record = request.record;
    if (proof.operation != record.operation || proof.profileSha256 != record.profileSha256 ||
        proof.launchSha256 != record.launchSha256) {
        return false;
    }
    if (!(proof.executor == request.executor) || proof.session != request.profile.session ||
        proof.logon != request.profile.scope.logon) {
        return false;
    }
    if (proof.tick == 0 || proof.tick > now || now - proof.tick > kExpiredProofFreshnessMs) return false;
    if (!isSha256Hex(proof.reservation) || proof.processes.size() > kExpiredProofMaxProcesses ||
        proof.leases.size() > kExpiredProofMaxLeases || proof.displays.size() > kExpiredProofMaxDisplays) {
        return false;
    }
    if (!token.empty() && proof.reservation != token) return false;

    const NativeStreamProcessIdentity& launchService = request.launch.service;
    const NativeStreamProcessIdentity& launchWorker = request.launch.worker;
    const NativeStreamProcessIdentity& service = request.executor.service;
    const NativeStreamProcessIdentity& worker = request.executor.worker;
    if (launchService == service || service == launchWorker || launchService == worker || launchWorker == worker ||
        proof.processes.empty()) {
        return false;
    }
    if (!listedOnceAs(proof, launchService, State::gone) || !listedOnceAs(proof, launchWorker, State::gone) ||
        !listedOnceAs(proof, service, State::running) || !listedOnceAs(proof, worker, State::running)) {
        return false;
    }
    if (const auto& previous = request.previous) {
        if (previous->worker == worker || !listedOnceAs(proof, previous->worker, State::gone)) return false;
        if (!(previous->service == service) && !listedOnceAs(proof, previous->service, State::gone)) return false;
    }

    if (proof.leases.size() != request.ledger.leases.size()) return false;
    std::size_t outputs = 0;
    for (const auto& lease : request.ledger.leases) {
        int seen = 0;
        for (const auto& entry : proof.leases) {
            if (entry.lease != lease.lease) continue;
            if (entry.state != Presence::absent || entry.temporaryDisplays != 0 || entry.pendingDepartures != 0) return false;
            ++seen;
        }
        if (seen != 1) return false;
        for (const auto& output : lease.outputs) {
            int shown = 0;
            for (const auto& display : proof.displays) {
                if (display.lease != lease.lease || display.display != output.display) continue;
                if (display.state != Presence::absent) return false;
                ++shown;
            }
            if (shown != 1) return false;
            ++outputs;
        }
    }
    if (outputs != proof.displays.size()) return false;
    if (token.empty()) token = proof.reservation;
    return true;
}

bool requestExpiredConsoleAuthority(const ExpiredAuthorityAccess& access,
                                    const NativeStreamExpiredConsoleAuthorityRequest& request, std::string& token) {
    if (!access.authority || !access.now) return false;
    const auto proof = access.authority(request);
    if (!proof) return false;
    std::string accepted = token;
    if (!expiredProofAnswers(*proof, request, access.now(), accepted)) return false;
    if (!access.journalsUnchanged || !access.journalsUnchanged()) return false;
    token = accepted;
    return true;
}

}  // namespace host
