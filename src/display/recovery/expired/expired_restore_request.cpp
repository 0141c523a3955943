#include "display/recovery/expired/expired_restore_request.h"

#include "display/journals/journal_values.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

std::string textOf(const Json& message, const char* key) {
    const Json& value = jsonMember(&message, key);
    return value.isString() ? std::get<std::string>(value) : std::string();
}

}  // namespace

bool serveExpiredConsoleRestore(const ExpiredRestoreRequestAccess& a, const Json& message) {
    requireMemberCount(message, 6);
    if (!a.profileJournal.read || !a.configuredDeviceId || !a.machineUuid || !a.workerSession || !a.mayOperate ||
        !a.historyFolderReady || !a.retainExecutor || !a.transaction || !a.steadyNow || !a.send) {
        return false;
    }
    const std::optional<std::string> profileText = a.profileJournal.read();
    if (!profileText || sha256Hex(*profileText) != textOf(message, "journalSha256")) return false;
    const NativeStreamProfileRecord profile = parseNativeStreamProfile(*profileText);
    const std::string operation = textOf(message, "operation");
    const auto bound = normalizeGuidText(profile.console.machineUuid);
    const auto machine = normalizeGuidText(a.machineUuid());
    if (profile.stream != textOf(message, "sessionId") || profile.operation != textOf(message, "profileOperation") ||
        profile.deviceInstanceId != textOf(message, "deviceInstanceId") ||
        a.configuredDeviceId() != profile.deviceInstanceId || !isSha256Hex(operation) || !bound || !machine ||
        *bound != *machine) {
        return false;
    }
    if (!a.workerSession() || !a.mayOperate(profile) || !a.historyFolderReady()) return false;
    const NativeStreamExpiredConsoleExecutor executor = a.retainExecutor();

    NativeStreamExpiredConsoleTransactionAccess transaction =
        a.transaction(profile, executor, a.steadyNow() + kExpiredRestoreWorkerBudgetMs);
    const NativeStreamExpiredConsoleRestoreResult result = restoreExpiredConsole(transaction, operation, executor);
    std::optional<std::string> marker;
    try {
        if (transaction.expiredConsoleJournal.read) marker = transaction.expiredConsoleJournal.read();
    } catch (...) {
    }
    const std::string markerSha256 = result.ok && marker ? sha256Hex(*marker) : std::string();
    const bool sent = a.send(expiredRestoreResultText(profile.stream, operation, result.ok, markerSha256, result.reason));
    return sent && result.ok;
}

}  // namespace host
