/*
 * Writes, parses and stores the expired-console record, and archives it once its profile is
 * retired. The writer is the single place where the rules are enforced: both record parsers read
 * the members and then call it, so what can be read is also what can be written. The file accesses
 * use the text parser as their content check. archiveCompletedExpiredConsole builds on those
 * accesses and removes the live file only after its copy has been read back.
 */
#include "display/recovery/expired/expired_console_record.h"

#include <filesystem>
#include <stdexcept>

#include "display/journals/journal_values.h"
#include "display/recovery/recovery_files.h"
#include "display/recovery/retirement/retirement_record.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

void require(bool valid) { requireJournalValid(valid); }

// Refuses the ids 0 and 0xFFFFFFFF and a missing creation time. Windows reuses process ids, so the
// id names one particular process only together with its creation time.
bool realProcess(const NativeStreamProcessIdentity& p) {
    return p.processId != 0 && p.processId != 0xFFFFFFFFu && p.creationTime != 0;
}

// Run by the writer, and through it by both record parsers. A rule added here therefore applies at
// once to stored files, which stop being readable if they break it.
void validate(const NativeStreamExpiredConsoleRecord& r) {
    for (const std::string* digest : {&r.operation, &r.profileSha256, &r.launchSha256, &r.contextSha256, &r.planSha256,
                                      &r.beforeSha256, &r.restoredSha256, &r.ledgerSha256}) {
        require(isSha256Hex(*digest));
    }
    require(r.phase == "prepared" || r.phase == "completed");
    require(r.revision >= 1 && r.revision <= kExpiredConsoleMaxRevision);
    // The first revision has no predecessor and must leave the digest empty; later ones must name
    // theirs. Revision 1 with a digest is refused, and so is revision 2 without one.
    require(r.revision == 1 ? r.previousSha256.empty() : isSha256Hex(r.previousSha256));
    require(r.executor.valid());
}

// The members of the record besides the executor, read as they are.
NativeStreamExpiredConsoleRecord readMembers(const Json& root) {
    // The 14 include the executor, which the callers read themselves because they check it
    // differently. A member added to the writer must be counted and read here too, or the parsers
    // refuse the writer's own text.
    requireMemberCount(root, 14);
    const Json& schema = jsonMember(&root, "schema");
    require(schema.isNumber() && std::get<double>(schema) == 1);
    require(readJournalString(jsonMember(&root, "kind")) == "native-stream-expired-console");
    NativeStreamExpiredConsoleRecord r;
    r.operation = readJournalString(jsonMember(&root, "operation"));
    r.profileSha256 = readJournalString(jsonMember(&root, "profileSha256"));
    r.launchSha256 = readJournalString(jsonMember(&root, "launchSha256"));
    r.contextSha256 = readJournalString(jsonMember(&root, "contextSha256"));
    r.planSha256 = readJournalString(jsonMember(&root, "planSha256"));
    r.beforeSha256 = readJournalString(jsonMember(&root, "beforeSha256"));
    r.restoredSha256 = readJournalString(jsonMember(&root, "restoredSha256"));
    r.phase = readJournalString(jsonMember(&root, "phase"));
    r.previousSha256 = readJournalString(jsonMember(&root, "previousSha256"));
    r.ledgerSha256 = readJournalString(jsonMember(&root, "ledgerSha256"));
    // The range is checked while reading, so the value is known to fit the 32-bit field.
    r.revision = readJournalInteger(jsonMember(&root, "revision"), 1, kExpiredConsoleMaxRevision);
    return r;
}

}  // namespace

// The ids alone must differ: two identities with the same id are refused even when their creation
// times are not the same.
bool NativeStreamExpiredConsoleExecutor::valid() const {
    return realProcess(service) && realProcess(worker) && service.processId != worker.processId;
}

// Phase, revision, previousSha256 and executor are left out, so a "prepared" revision 1 equals the
// "completed" revision 2 of the same plan. To learn whether a record is unchanged, compare its
// text or digest instead.
bool NativeStreamExpiredConsoleRecord::operator==(const NativeStreamExpiredConsoleRecord& o) const {
    return operation == o.operation && profileSha256 == o.profileSha256 && launchSha256 == o.launchSha256 &&
           contextSha256 == o.contextSha256 && planSha256 == o.planSha256 && beforeSha256 == o.beforeSha256 &&
           restoredSha256 == o.restoredSha256 && ledgerSha256 == o.ledgerSha256;
}

std::string expiredProcessIdentityJson(const NativeStreamProcessIdentity& identity) {
    require(realProcess(identity));
    return processIdentityJson(identity);
}

NativeStreamProcessIdentity parseExpiredProcessIdentity(const Json& value) {
    const NativeStreamProcessIdentity identity = readProcessIdentity(value);
    // Called for its check alone; the text it returns is dropped.
    expiredProcessIdentityJson(identity);
    return identity;
}

// valid() has already covered both processes, so the plain identity writer is enough for each of
// them.
std::string expiredConsoleExecutorJson(const NativeStreamExpiredConsoleExecutor& executor) {
    require(executor.valid());
    return "{\"service\":" + processIdentityJson(executor.service) + ",\"worker\":" + processIdentityJson(executor.worker) + '}';
}

NativeStreamExpiredConsoleExecutor parseExpiredConsoleExecutor(const Json& value) {
    requireMemberCount(value, 2);
    NativeStreamExpiredConsoleExecutor executor;
    executor.service = parseExpiredProcessIdentity(jsonMember(&value, "service"));
    executor.worker = parseExpiredProcessIdentity(jsonMember(&value, "worker"));
    // Each process has passed its own check by now. What this call adds is the rule between the
    // two, that their ids differ.
    expiredConsoleExecutorJson(executor);
    return executor;
}

// Member order and the absence of spaces are part of the format, because the text is hashed and
// the parser compares against it. Changing either makes existing files unreadable and breaks the
// chain of previousSha256.
std::string nativeStreamExpiredConsoleJson(const NativeStreamExpiredConsoleRecord& r) {
    validate(r);
    return "{\"schema\":1,\"kind\":\"native-stream-expired-console\",\"operation\":" + jsonQuote(r.operation) +
           ",\"profileSha256\":" + jsonQuote(r.profileSha256) + ",\"launchSha256\":" + jsonQuote(r.launchSha256) +
           ",\"contextSha256\":" + jsonQuote(r.contextSha256) + ",\"planSha256\":" + jsonQuote(r.planSha256) +
           ",\"beforeSha256\":" + jsonQuote(r.beforeSha256) + ",\"restoredSha256\":" + jsonQuote(r.restoredSha256) +
           ",\"ledgerSha256\":" + jsonQuote(r.ledgerSha256) + ",\"phase\":" + jsonQuote(r.phase) +
           ",\"revision\":" + journalDecimal(std::uint64_t{r.revision}) + ",\"previousSha256\":" + jsonQuote(r.previousSha256) +
           ",\"executor\":" + expiredConsoleExecutorJson(r.executor) + '}';
}

NativeStreamExpiredConsoleRecord parseNativeStreamExpiredConsole(std::string_view text) {
    // Empty and oversized text is turned away before any JSON is parsed; 4096 bytes still pass,
    // 4097 do not.
    require(!text.empty() && text.size() <= kNativeExpiredConsoleCap);
    const Json root = parseStreamJournalJson(text);
    NativeStreamExpiredConsoleRecord r = readMembers(root);
    const Json& executor = jsonMember(&root, "executor");
    requireMemberCount(executor, 2);
    // These reads leave out the check for a real process; the writer call below makes it up
    // through validate.
    r.executor.service = readProcessIdentity(jsonMember(&executor, "service"));
    r.executor.worker = readProcessIdentity(jsonMember(&executor, "worker"));
    // Validates the record and demands the canonical text in one step. Extra spaces or reordered
    // members are refused even if the values are right, so equal records have equal digests.
    require(nativeStreamExpiredConsoleJson(r) == text);
    return r;
}

// Here the record is part of a larger value and has no text of its own to compare, so its members
// may come in another order. The values still pass the same rules.
NativeStreamExpiredConsoleRecord parseNativeStreamExpiredConsoleObject(const Json& value) {
    NativeStreamExpiredConsoleRecord r = readMembers(value);
    r.executor = parseExpiredConsoleExecutor(jsonMember(&value, "executor"));
    // Only the validation matters; the text is dropped.
    nativeStreamExpiredConsoleJson(r);
    return r;
}

std::string expiredConsoleInventoryPhase(std::string_view text) {
    const std::string phase = parseNativeStreamExpiredConsole(text).phase;
    return phase == "prepared" || phase == "completed" ? phase : "invalid";
}

NativeRuntimeJournalAccess nativeStreamExpiredConsoleFileAccess(const std::u16string& path, JournalTrust trusted,
                                                                JournalFileSystem files) {
    // The file name is fixed, so this access cannot be set up on another journal by mistake.
    require(journalFileName(path) == u"native-stream-expired-console.json");
    // The parser serves as the check of the contents: it reports bad text by throwing, and the
    // parsed record is not needed.
    return nativeJournalFileAccess(
        path, kNativeExpiredConsoleCap, [](const std::string& text) { parseNativeStreamExpiredConsole(text); },
        std::move(trusted), std::move(files));
}

NativeRuntimeJournalAccess nativeStreamExpiredConsoleFileAccess(const std::u16string& path, JournalTrust trusted) {
    return nativeStreamExpiredConsoleFileAccess(path, std::move(trusted), platformJournalFileSystem());
}

NativeRuntimeJournalAccess nativeStreamExpiredConsoleHistoryAccess(const std::u16string& folder, std::string_view sha256,
                                                                   JournalTrust trusted, JournalFileSystem files) {
    // Checked before the digest becomes part of a path: 64 hex digits hold no separator or dot
    // that could lead out of the folder.
    require(isSha256Hex(sha256));
    const std::u16string path = (std::filesystem::path(folder) / (std::string(sha256) + ".json")).u16string();
    // The check keeps its own copy of the digest, because sha256 is only a view and the access can
    // outlive the string behind it.
    return nativeJournalFileAccess(
        path, kNativeExpiredConsoleCap,
        [digest = std::string(sha256)](const std::string& text) {
            parseNativeStreamExpiredConsole(text);
            // Ties the contents to the file name: a valid record stored under another record's
            // digest is refused.
            require(sha256Hex(text) == digest);
        },
        std::move(trusted), std::move(files));
}

NativeRuntimeJournalAccess nativeStreamExpiredConsoleHistoryAccess(const std::u16string& folder, std::string_view sha256,
                                                                   JournalTrust trusted) {
    return nativeStreamExpiredConsoleHistoryAccess(folder, sha256, std::move(trusted), platformJournalFileSystem());
}

// The order is what protects the record: confirm that the retirement covers it, write the archive
// copy, read it back, and only then delete the live file. Stopping at any point before the
// deletion leaves the live file in place, and a later call can start again.
bool archiveCompletedExpiredConsole(const std::u16string& privateFolder, const JournalTrust& trusted,
                                    const JournalFileSystem& files, const RecoveryFileSystem& recovery) {
    try {
        const std::filesystem::path folder(privateFolder);
        const std::u16string livePath = (folder / "native-stream-expired-console.json").u16string();
        const std::optional<std::string> live = nativeStreamExpiredConsoleFileAccess(livePath, trusted, files).read();
        // Nothing to archive is success, which also makes a repeated call after a finished one
        // return true.
        if (!live) return true;
        const std::optional<std::string> marker =
            nativeStreamRetirementMarkerAccess((folder / "native-stream-retirement.json").u16string(), trusted, files).read();
        // Without a retirement marker nothing shows that the profile is finished with the record,
        // so it stays.
        if (!marker) return false;
        const NativeStreamRetirementRecord retirement = parseNativeStreamRetirement(*marker);
        const NativeStreamExpiredConsoleRecord record = parseNativeStreamExpiredConsole(*live);
        const std::string digest = sha256Hex(*live);
        // The retirement may name no expired-console digest, and then the profile and launch
        // digests in pins[0] and pins[1] decide alone. If it does name one, it must be the digest
        // of exactly this text. A record that is still "prepared" is kept in any case.
        if (retirement.phase != "retired" ||
            (!retirement.expiredConsoleSha256.empty() && retirement.expiredConsoleSha256 != digest) ||
            record.phase != "completed" || record.profileSha256 != retirement.pins[0] ||
            record.launchSha256 != retirement.pins[1]) {
            return false;
        }
        const std::u16string archive = (folder / "native-stream-expired-history").u16string();
        // The folder has to exist before its trust can be checked, and both come before anything
        // is cleaned up or written in it.
        if (!recovery.createDirectory(archive) || !trusted(archive)) return false;
        removeJournalLeftovers(
            archive,
            [](std::u16string_view journal) {
                // Recognises archive names: 64 hex digits and the 5 characters of ".json" make 69.
                // The size is tested first, so substr(64) cannot start past the end of a shorter
                // name.
                return journal.size() == 69 && journal.substr(64) == u".json" && isSha256Hex(toUtf8(journal.substr(0, 64)));
            },
            files);
        const NativeRuntimeJournalAccess archived = nativeStreamExpiredConsoleHistoryAccess(archive, digest, trusted, files);
        // A copy with the same text is accepted, so a run that stopped between archiving and
        // deleting can be completed. Without a copy, replace is told to expect no file.
        if (const std::optional<std::string> existing = archived.read()) {
            if (*existing != *live) return false;
        } else if (!archived.replace(std::nullopt, *live)) {
            return false;
        }
        // Until this read succeeds the live file may be the only good copy. The read also checks
        // the digest again, and a missing file compares unequal.
        if (archived.read() != live) return false;
        // Deletes only while the file still holds the archived text; a newer revision written in
        // the meantime must not be lost.
        if (!recovery.deleteIfUnchanged(livePath, *live)) return false;
        return !nativeStreamExpiredConsoleFileAccess(livePath, trusted, files).read().has_value();
    } catch (...) {
        // False does not say that the live file is still there, since the last read can also fail
        // after the deletion.
        return false;
    }
}

bool archiveCompletedExpiredConsole(const std::u16string& privateFolder, const JournalTrust& trusted) {
    return archiveCompletedExpiredConsole(privateFolder, trusted, platformJournalFileSystem(), platformRecoveryFileSystem());
}

}  // namespace host
