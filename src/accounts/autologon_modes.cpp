#include "accounts/autologon_modes.h"

#include <cstdio>
#include <stdexcept>

#include "accounts/autologon/autologon_controller.h"
#include "accounts/autologon/native_access.h"
#include "accounts/autologon/recovery_record.h"
#include "foundation/platform/process_facts.h"
#include "foundation/text/json.h"

namespace host::autologon {
namespace {

void requireAdministrator() {
    if (!isProcessAdministrator()) {
        throw std::runtime_error("Administrator approval is required to change machine settings");
    }
}

int printLine(const std::string& line, bool ok) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
    return ok ? 0 : 20;
}

// Runs the operation for the status's state and tells whether it ended disabled.
bool runDisablingOperation(Access& access, const AutologonStatus& status, const std::string& action) {
    AutologonRequest request;
    request.operationId = newAutologonOperationId();
    request.expectedRevision = status.revision;
    request.confirmed = true;
    const AutologonStatus after = controlAutologon(access, request, action);
    return after.operationId == request.operationId && after.operationState == "disabled";
}

}  // namespace

std::string runAutologonStartupRecovery(Access& access) {
    try {
        if (!access.tryLock()) return "repair_required";
        std::optional<Record> record;
        try {
            record = access.readRecord();
        } catch (...) {
            access.unlock();
            throw;
        }
        access.unlock();
        if (!record || record->state != "changing") return "unchanged";
        const AutologonStatus status = autologonStatus(access, "");
        if (status.reason != "repair_required" || !isLowerHex64(status.revision)) return "repair_required";
        return runDisablingOperation(access, status, "repair") ? "recovered" : "repair_required";
    } catch (...) {
        return "repair_required";
    }
}

std::string autologonUpdateJournalPhase(Access& access) {
    try {
        const std::optional<Record> record = access.readRecord();
        if (!record) return "absent";
        if (isRecordSettled(*record)) return record->state == "owned" ? "owned" : "disabled";
        return record->state == "changing" ? "changing" : "unknown";
    } catch (...) {
        return "unknown";
    }
}

std::string runAutologonUninstallCleanup(Access& access, bool confirmed) {
    if (!confirmed) return "confirmation_required";
    try {
        if (!access.tryLock()) return "repair_required";
        bool exists = false;
        try {
            exists = access.readRecord().has_value();
        } catch (...) {
            access.unlock();
            throw;
        }
        access.unlock();
        if (!exists) return "unchanged";
        const AutologonStatus status = autologonStatus(access, "");
        if (!status.administrator || !isLowerHex64(status.revision)) return "repair_required";
        if (status.state == "failed" || status.state == "configured" || status.state == "observed" ||
            status.state == "needs_update") {
            if (!runDisablingOperation(access, status, status.state == "failed" ? "repair" : "disable")) {
                return "repair_required";
            }
        }
        if (!access.tryLock()) return "repair_required";
        struct Unlock {
            Access& access;
            ~Unlock() {
                try {
                    access.unlock();
                } catch (...) {
                }
            }
        } unlock{access};
        const std::optional<Record> record = access.readRecord();
        if (!record) return "unchanged";
        if (record->state != "disabled" || record->stepPending ||
            !sameSnapshotIgnoringPolicy(access.readSnapshot(), record->committed)) {
            return "repair_required";
        }
        access.deleteRecord();
        return "cleaned";
    } catch (...) {
        return "repair_required";
    }
}

std::string autologonStartupOutput(const std::string& result) {
    const bool ok = result == "unchanged" || result == "recovered";
    return "{\"kind\":\"windows-autologon-startup\",\"result\":" + jsonQuote(result) + ",\"ok\":" +
           (ok ? "true" : "false") + "}";
}

std::string autologonUpdateJournalOutput(const std::string& phase) {
    const bool safe = phase == "absent" || phase == "owned" || phase == "disabled";
    return "{\"kind\":\"windows-autologon-update-journal\",\"phase\":" + jsonQuote(phase) + ",\"safeToUpdate\":" +
           (safe ? "true" : "false") + "}";
}

std::string autologonUninstallCleanupOutput(const std::string& result, bool confirmed) {
    const bool ok = confirmed && (result == "cleaned" || result == "unchanged");
    const char* message = ok ? "제품 소유 자동 로그인 정리를 확인했어요. 제품 파일 제거는 별도 단계예요."
                             : "자동 로그인 정리를 확인하지 못했어요. Host 설정의 Windows 로그인에서 상태를 확인하세요. "
                               "복구 기록과 Host 도구를 삭제하지 마세요.";
    return "{\"kind\":\"windows-autologon-uninstall-cleanup\",\"result\":" + jsonQuote(result) + ",\"ok\":" +
           (ok ? "true" : "false") + ",\"productRemovalIntegrated\":false,\"message\":" + jsonQuote(message) + "}";
}

int autologonStartupRecoveryMode() {
    requireAdministrator();
    std::string result;
    {
        NativeAccess access;
        result = runAutologonStartupRecovery(access);
    }
    return printLine(autologonStartupOutput(result), result == "unchanged" || result == "recovered");
}

int autologonUpdateJournalCheckMode() {
    requireAdministrator();
    std::string phase;
    {
        NativeAccess access;
        phase = autologonUpdateJournalPhase(access);
    }
    return printLine(autologonUpdateJournalOutput(phase), phase == "absent" || phase == "owned" || phase == "disabled");
}

int autologonUninstallCleanupMode(bool confirmed) {
    requireAdministrator();
    std::string result;
    {
        NativeAccess access;
        result = runAutologonUninstallCleanup(access, confirmed);
    }
    return printLine(autologonUninstallCleanupOutput(result, confirmed),
                     confirmed && (result == "cleaned" || result == "unchanged"));
}

}  // namespace host::autologon
