#include "accounts/autologon/autologon_controller.h"

#include <functional>

#include "accounts/autologon/recovery_record.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/text/text.h"

namespace host::autologon {
namespace {

// Runs unlock on every exit once the lock is held.
struct LockHolder {
    Access& access;
    ~LockHolder() {
        try {
            access.unlock();
        } catch (...) {
        }
    }
};

void journalledStep(Access& access, Record& record, const Snapshot& intermediate, const std::function<void()>& change) {
    if (!(access.readSnapshot() == record.committed)) throw Failure("configuration_changed");
    record.pending = intermediate;
    record.stepPending = true;
    access.writeRecord(record);
    if (!(access.readSnapshot() == record.committed)) throw Failure("configuration_changed");
    change();
    if (!(access.readSnapshot() == record.pending)) throw Failure("configuration_changed");
    record.committed = record.pending;
    record.stepPending = false;
    access.writeRecord(record);
}

// Brings the configuration from record.committed to target, one journalled change at a time.
void step(Access& access, Record& record, const Snapshot& target) {
    if (record.stepPending) {
        const Snapshot now = access.readSnapshot();
        if (now == record.pending) {
            record.committed = record.pending;
        } else if (!(now == record.committed)) {
            throw Failure("configuration_changed");
        }
        record.stepPending = false;
        access.writeRecord(record);
    }
    for (std::size_t index = 0; index < kWinlogonValueCount; ++index) {
        if (target.values[index] == record.committed.values[index]) continue;
        Snapshot intermediate = record.committed;
        intermediate.values[index] = target.values[index];
        if (index == kDefaultPassword) intermediate.defaultPasswordSize = target.defaultPasswordSize;
        const WinlogonValue value = target.values[index];
        journalledStep(access, record, intermediate, [&] { access.writeWinlogonValue(index, value); });
    }
    if (target.lsaPresent != record.committed.lsaPresent || !(target.lsaPassword == record.committed.lsaPassword)) {
        Snapshot intermediate = record.committed;
        intermediate.lsaPresent = target.lsaPresent;
        intermediate.lsaPassword = target.lsaPassword;
        journalledStep(access, record, intermediate,
                       [&] { access.storeLsaPassword(target.lsaPresent, target.lsaPassword); });
    }
}

Snapshot withAutoAdminLogon(Snapshot snapshot, std::u16string_view text) {
    snapshot.values[kAutoAdminLogon] = winlogonStringValue(text);
    return snapshot;
}

Snapshot withoutLsa(Snapshot snapshot) {
    snapshot.lsaPresent = false;
    snapshot.lsaPassword.wipe();
    return snapshot;
}

void failSafeAutologon(Access& access, Record& record) {
    if (record.version != 2) return;
    const Snapshot current = access.readSnapshot();
    if (!sameSnapshotIgnoringPolicy(current, record.committed) &&
        !(record.stepPending && sameSnapshotIgnoringPolicy(current, record.pending))) {
        return;
    }
    record.state = "changing";
    record.committed = current;
    record.pending = current;
    record.stepPending = false;
    access.writeRecord(record);
    step(access, record, withAutoAdminLogon(record.committed, u"0"));
}

void checkAccountAgain(Access& access, const Account& account) {
    const Account again = access.lookupAccount(account.userName);
    if (!again.usable || again.sid != account.sid) throw Failure("account_changed");
}

bool validCredentials(const AutologonRequest& request) {
    if (request.username.empty() || request.username.size() > 256) return false;
    const std::u16string& password = request.password.text();
    if (password.empty() || password.size() > 256) return false;
    if (password.find(u'\0') != std::u16string::npos) return false;
    return request.password == request.passwordConfirmation;
}

AutologonStatus repairSequence(Access& access, const AutologonRequest& request, const std::optional<Record>& record,
                               const Snapshot& current) {
    if (!record || record->state != "changing") throw Failure("repair_unavailable");
    try {
        Record h = *record;
        if (h.stepPending) {
            if (sameSnapshotIgnoringPolicy(current, h.pending) || sameSnapshotIgnoringPolicy(current, h.committed)) {
                h.committed = current;
            } else {
                throw Failure("configuration_changed");
            }
            h.stepPending = false;
            access.writeRecord(h);
        } else if (!sameSnapshotIgnoringPolicy(current, h.committed)) {
            throw Failure("configuration_changed");
        }
        h.committed.policyBlocks = current.policyBlocks;
        h.operationId = request.operationId;
        h.action = "disable";
        access.writeRecord(h);
        step(access, h, withAutoAdminLogon(h.committed, u"0"));
        step(access, h, withoutLsa(h.committed));
        Snapshot target = h.baseline;
        target.policyBlocks = h.committed.policyBlocks;
        step(access, h, target);
        h.state = "disabled";
        h.pending = h.committed;
        access.writeRecord(h);
        return readAutologonStatus(access, request.operationId);
    } catch (...) {
        throw Failure("repair_required");
    }
}

AutologonStatus applyOrDisable(Access& access, const AutologonRequest& request, const std::string& action,
                               const std::optional<Record>& old, const Snapshot& current) {
    if (old && (old->state == "changing" || old->stepPending)) throw Failure("repair_required");
    const bool ownedUnchanged = old && old->state == "owned" && sameSnapshotIgnoringPolicy(current, old->committed);
    const bool conflict = (old && old->state == "owned") ? !ownedUnchanged : !isSnapshotClean(current);
    if (conflict && !request.takeOwnership) {
        throw Failure(old && old->state == "owned" ? "configuration_changed" : "foreign_configuration");
    }
    const bool apply = action == "apply";
    if (!apply && !ownedUnchanged && !conflict) throw Failure("not_owned");
    if (conflict && !current.values[kDefaultPassword].data.empty()) throw Failure("state_unavailable");
    Account account;
    if (apply) {
        if (current.policyBlocks) throw Failure("policy_restricted");
        if (!validCredentials(request)) throw Failure("invalid_credentials");
        account = access.verifyCredentials(request.username, request.password);
        if (!account.usable || account.sid.empty()) throw Failure("account_restricted");
        checkAccountAgain(access, account);
        if (!(access.readSnapshot() == current)) throw Failure("configuration_changed");
    }

    Record r;
    r.version = conflict ? 2 : (ownedUnchanged ? old->version : 1);
    r.operationId = request.operationId;
    r.action = action;
    r.state = "changing";
    r.account = apply ? account : (ownedUnchanged ? old->account : Account{});
    r.baseline = conflict ? disabledSnapshot(current) : (ownedUnchanged ? old->baseline : current);
    r.committed = current;
    r.pending = current;
    r.stepPending = false;
    access.writeRecord(r);

    try {
        step(access, r, withAutoAdminLogon(current, u"0"));
        if (conflict) step(access, r, disabledSnapshot(r.committed));
        if (!apply) {
            step(access, r, withoutLsa(r.committed));
            Snapshot target = r.baseline;
            target.policyBlocks = r.committed.policyBlocks;
            step(access, r, target);
            r.state = "disabled";
        } else {
            Snapshot target = r.committed;
            target.values[kDefaultUserName] = winlogonStringValue(account.userName);
            target.values[kDefaultDomainName] = winlogonStringValue(account.domain);
            target.lsaPresent = true;
            target.lsaPassword = request.password;
            step(access, r, target);
            checkAccountAgain(access, account);
            step(access, r, withAutoAdminLogon(r.committed, u"1"));
            r.state = "owned";
        }
        r.pending = r.committed;
        access.writeRecord(r);
        return readAutologonStatus(access, request.operationId);
    } catch (const Failure& failure) {
        try {
            failSafeAutologon(access, r);
        } catch (...) {
        }
        if (std::string(failure.what()) == "configuration_changed") throw;
        throw Failure("repair_required");
    } catch (...) {
        try {
            failSafeAutologon(access, r);
        } catch (...) {
        }
        throw Failure("repair_required");
    }
}

}  // namespace

Snapshot disabledSnapshot(const Snapshot& snapshot) {
    Snapshot copy = snapshot;
    copy.values[kAutoAdminLogon] = winlogonStringValue(u"0");
    copy.values[kForceAutoLogon] = WinlogonValue{};
    copy.values[kAutoLogonCount] = WinlogonValue{};
    copy.values[kDefaultPassword] = WinlogonValue{};
    copy.defaultPasswordSize = 0;
    copy.lsaPresent = false;
    copy.lsaPassword.wipe();
    return copy;
}

std::string newAutologonOperationId() {
    const std::string hex = toUtf8(randomHexToken());
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

AutologonStatus controlAutologon(Access& access, const AutologonRequest& request, const std::string& action) {
    if (!access.isAdministrator()) throw Failure("administrator_required");
    if (!request.confirmed) throw Failure("confirmation_required");
    if (action == "repair" && request.takeOwnership) throw Failure("invalid_request");
    if (action != "apply" && action != "disable" && action != "repair") throw Failure("invalid_request");
    if (!isCanonicalGuidText(request.operationId) || !isLowerHex64(request.expectedRevision)) {
        throw Failure("invalid_request");
    }
    if (!access.tryLock()) throw Failure("operation_busy");
    LockHolder holder{access};
    const Snapshot current = access.readSnapshot();
    const std::optional<Record> record = access.readRecord();
    if (record) validateRecoveryRecord(*record);
    if (record && record->operationId == request.operationId) {
        return readAutologonStatus(access, request.operationId);
    }
    if (access.revision(current, record) != request.expectedRevision) throw Failure("stale_revision");
    if (action == "repair") return repairSequence(access, request, record, current);
    return applyOrDisable(access, request, action, record, current);
}

std::string windowsAutologonStatus(Access& access, const std::string& operationId) {
    if (!operationId.empty() && !isCanonicalGuidText(operationId)) throw std::runtime_error("invalid_request");
    return "{\"ok\":true,\"autologon\":" + autologonStatusJson(autologonStatus(access, operationId)) + "}";
}

std::string windowsAutologonAction(Access& access, const std::string& action, const Json& request) {
    const bool apply = action == "windowsAutologonApply";
    const bool disable = action == "windowsAutologonDisable";
    const bool repair = action == "windowsAutologonRepair";
    if ((!apply && !disable && !repair) || !request.isObject()) throw std::runtime_error("invalid_request");
    for (const auto& [name, value] : std::get<JsonObject>(request)) {
        const bool common = name == "action" || name == "operationId" || name == "expectedRevision" || name == "confirmed";
        const bool takeOver = name == "takeOwnership" && !repair;
        const bool credentials = (name == "username" || name == "password" || name == "passwordConfirmation") && apply;
        if (!common && !takeOver && !credentials) throw std::runtime_error("invalid_request");
    }
    const auto text = [&](const char* name) {
        const Json& value = jsonMember(&request, name);
        return value.isString() ? std::get<std::string>(value) : std::string();
    };
    const auto secret = [&](const char* name) {
        const Json& value = jsonMember(&request, name);
        if (!value.isString()) return Secret();
        std::u16string wide = toWide(std::get<std::string>(value));
        Secret result(wide);
        secureZero(wide.data(), wide.size() * sizeof(char16_t));
        return result;
    };
    AutologonRequest r;
    r.operationId = text("operationId");
    r.expectedRevision = text("expectedRevision");
    const Json& confirmed = jsonMember(&request, "confirmed");
    r.confirmed = confirmed.isBool() && std::get<bool>(confirmed);
    r.username = toWide(text("username"));
    const Json& takeOwnership = jsonMember(&request, "takeOwnership");
    if (!takeOwnership.isNull() || jsonHasMember(request, "takeOwnership")) {
        if (!takeOwnership.isBool()) throw std::runtime_error("invalid_request");
        r.takeOwnership = std::get<bool>(takeOwnership);
    }
    r.password = secret("password");
    r.passwordConfirmation = secret("passwordConfirmation");
    try {
        const AutologonStatus status = controlAutologon(access, r, apply ? "apply" : disable ? "disable" : "repair");
        return "{\"ok\":true,\"autologon\":" + autologonStatusJson(status) + "}";
    } catch (const Failure& failure) {
        return "{\"ok\":true,\"rejected\":true,\"code\":" + jsonQuote(failure.what()) + ",\"autologon\":" +
               autologonStatusJson(autologonStatus(access, r.operationId)) + "}";
    }
}

AutologonStatus disableAutologon(Access& access, const AutologonRequest& request) {
    return controlAutologon(access, request, "disable");
}

AutologonStatus repairAutologon(Access& access, const AutologonRequest& request) {
    return controlAutologon(access, request, "repair");
}

}  // namespace host::autologon
