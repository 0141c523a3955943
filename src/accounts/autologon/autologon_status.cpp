#include "accounts/autologon/autologon_status.h"

#include "accounts/autologon/recovery_record.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host::autologon {
namespace {

std::string operationStateOf(const Record& record) {
    if (record.state == "owned") return "configured";
    if (record.state == "disabled") return "disabled";
    return "partial";
}

std::string quotedOrNull(const std::string& text) { return text.empty() ? "null" : jsonQuote(text); }

}  // namespace

std::u16string winlogonValueLabel(const WinlogonValue& value) {
    const std::size_t size = value.data.size();
    if (!value.present || value.type != kRegSz || size % 2 != 0 || size < 2 || size > 514) return {};
    std::u16string units;
    for (std::size_t i = 0; i < size; i += 2) {
        units.push_back(static_cast<char16_t>(value.data[i] | value.data[i + 1] << 8));
    }
    if (units.back() != 0) return {};
    units.pop_back();
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t c = units[i];
        if (c < 0x20 || c == 0x7F || (c >= 0xDC00 && c <= 0xDFFF)) return {};
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return {};
            ++i;
        }
    }
    return units;
}

AutologonStatus readAutologonStatus(Access& access, const std::string& operationId) {
    AutologonStatus status;
    status.administrator = true;
    const Snapshot snapshot = access.readSnapshot();
    const std::optional<Record> record = access.readRecord();
    if (isAutologonOff(snapshot)) {
        status.enabledKnown = true;
        status.enabled = false;
    } else if (snapshot.values[kAutoAdminLogon] == winlogonStringValue(u"1")) {
        status.enabledKnown = true;
        status.enabled = true;
    }
    if (record) validateRecoveryRecord(*record);
    status.revision = access.revision(snapshot, record);
    if (!isLowerHex64(status.revision)) throw Failure("storage_unavailable");

    if (record && (operationId.empty() || operationId == record->operationId)) {
        status.operationId = record->operationId;
        status.operationState = operationStateOf(*record);
    } else if (!operationId.empty()) {
        status.operationId = operationId;
        status.operationState = "unknown";
    }

    const auto set = [&](const char* state, const char* reason) {
        status.state = state;
        status.reason = reason;
    };
    if (record && (record->state == "changing" || record->stepPending)) {
        set("failed", "repair_required");
    } else if (record && record->state == "owned") {
        status.accountLabel = record->account.userName;
        if (!sameSnapshotIgnoringPolicy(snapshot, record->committed)) {
            set("external", snapshot.policyBlocks ? "policy_restricted" : "configuration_changed");
            status.accountLabel = winlogonValueLabel(snapshot.values[kDefaultUserName]);
        } else if (snapshot.policyBlocks) {
            set("policy_blocked", "policy_restricted");
        } else {
            const Account now = access.lookupAccount(record->account.userName);
            if (!now.usable || now.sid != record->account.sid) {
                set("needs_update", "account_changed");
            } else {
                set("configured", "none");
                const LogonObservation seen = access.observeLogon(record->account);
                status.loggedIn = seen.loggedIn;
                status.observedAt = seen.loggedIn ? seen.observedAt : std::string();
                if (seen.loggedIn) status.state = "observed";
            }
        }
    } else if (!isSnapshotClean(snapshot)) {
        set("external", snapshot.policyBlocks ? "policy_restricted" : "foreign_configuration");
        status.accountLabel = winlogonValueLabel(snapshot.values[kDefaultUserName]);
    } else if (snapshot.policyBlocks) {
        set("policy_blocked", "policy_restricted");
    } else {
        set("off", "none");
    }
    return status;
}

AutologonStatus autologonStatus(Access& access, const std::string& operationId) {
    AutologonStatus status;
    try {
        status.administrator = access.isAdministrator();
        if (!status.administrator) {
            status.reason = "administrator_required";
            return status;
        }
        if (!access.tryLock()) {
            status.reason = "operation_busy";
            return status;
        }
    } catch (const Failure& failure) {
        status.reason = failure.what();
        return status;
    } catch (...) {
        status.reason = "storage_unavailable";
        return status;
    }
    const bool administrator = status.administrator;
    try {
        status = readAutologonStatus(access, operationId);
    } catch (const Failure& failure) {
        status = AutologonStatus{};
        status.administrator = administrator;
        status.reason = failure.what();
    } catch (...) {
        status = AutologonStatus{};
        status.administrator = administrator;
        status.reason = "storage_unavailable";
    }
    try {
        access.unlock();
    } catch (...) {
    }
    return status;
}

std::string autologonStatusJson(const AutologonStatus& s) {
    const auto b = [](bool v) { return v ? "true" : "false"; };
    std::string label;
    try {
        label = toUtf8(s.accountLabel);
    } catch (...) {
        label.clear();
    }
    std::string out = "{\"schema\":1,\"supported\":";
    out += b(s.supported);
    out += ",\"administrator\":";
    out += b(s.administrator);
    out += ",\"supportsTakeOwnership\":";
    out += b(s.supportsTakeOwnership);
    out += ",\"enabled\":";
    out += s.enabledKnown ? b(s.enabled) : "null";
    out += ",\"state\":" + jsonQuote(s.state);
    out += ",\"reason\":" + jsonQuote(s.reason);
    out += ",\"revision\":" + quotedOrNull(s.revision);
    out += ",\"accountLabel\":" + jsonQuote(label);
    out += ",\"loggedIn\":";
    out += b(s.loggedIn);
    out += ",\"observedAt\":" + quotedOrNull(s.observedAt);
    out += ",\"operation\":";
    if (s.operationId.empty()) {
        out += "null";
    } else {
        out += "{\"id\":" + jsonQuote(s.operationId) + ",\"state\":" + jsonQuote(s.operationState) + "}";
    }
    out += "}";
    return out;
}

}  // namespace host::autologon
