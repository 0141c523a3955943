#include "display/recovery/retirement/retirement_record.h"

#include <filesystem>
#include <stdexcept>

#include "display/journals/baseline_journal.h"
#include "display/journals/journal_values.h"
#include "display/journals/owner_identity.h"
#include "display/journals/runtime_journal.h"
#include "display/journals/stream_profile/console_binding.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/recovery/reclaim_record.h"
#include "display/recovery/recovery_files.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

void require(bool valid) { requireJournalValid(valid); }

bool realProcess(const NativeStreamProcessIdentity& p) {
    return p.processId != 0 && p.processId != 0xFFFFFFFFu && p.creationTime != 0;
}

constexpr std::array<const char16_t*, kRetiredJournalCount + 1> kFileNames = {
    u"native-stream-profile.json", u"native-stream-launch.json",  u"native-display-runtime.json",
    u"native-display.dpapi",       u"native-stream-reclaim.json", u"native-display-baseline.json",
    u"native-stream-retirement.json"};
constexpr std::array<std::uint64_t, kRetiredJournalCount + 1> kHistoryCaps = {60000, 8192,  4096, 8192,
                                                                              32768, 65536, 16384};

std::u16string inFolder(const std::u16string& folder, std::u16string_view name) {
    return (std::filesystem::path(folder) / std::filesystem::path(std::u16string(name))).u16string();
}

std::u16string historyRoot(const std::u16string& privateFolder) { return inFolder(privateFolder, u"native-stream-history"); }
std::u16string recordsFolder(const std::u16string& privateFolder) { return inFolder(historyRoot(privateFolder), u"records"); }

std::u16string recordPath(const std::u16string& privateFolder, std::string_view recordSha256) {
    return inFolder(recordsFolder(privateFolder), toWide(std::string(recordSha256) + ".record.json"));
}

// A name of 64 lower-case hexadecimal digits followed by tail, as archived records are named.
bool digestNamed(std::u16string_view name, std::u16string_view tail) {
    if (name.size() != 64 + tail.size() || name.substr(64) != tail) return false;
    for (std::size_t i = 0; i < 64; ++i) {
        if (!((name[i] >= u'0' && name[i] <= u'9') || (name[i] >= u'a' && name[i] <= u'f'))) return false;
    }
    return true;
}

// False for an absent folder; throws for one that cannot be read or is not a plain directory.
bool existingHistoryFolder(const std::u16string& folder, const JournalFileSystem& files) {
    std::uint32_t attributes = 0;
    if (const std::uint32_t error = files.attributes(folder, attributes); error != 0) {
        if (error == kJournalErrorFileNotFound || error == 3 /* ERROR_PATH_NOT_FOUND */) return false;
        throw std::runtime_error("native_retirement_archive_unreadable");
    }
    if ((attributes & kJournalAttributeDirectory) == 0 || (attributes & kJournalAttributeReparsePoint) != 0) {
        throw std::runtime_error("native_retirement_archive_untrusted");
    }
    return true;
}

// Makes the folder (an existing one is fine) and accepts it only as a trusted plain directory.
bool madeHistoryFolder(const std::u16string& folder, const JournalTrust& trusted, const JournalFileSystem& files,
                       const RecoveryFileSystem& recovery) {
    if (!recovery.createDirectory(folder)) return false;
    std::uint32_t attributes = 0;
    return files.attributes(folder, attributes) == 0 && (attributes & kJournalAttributeDirectory) != 0 &&
           (attributes & kJournalAttributeReparsePoint) == 0 && trusted(folder);
}

}  // namespace

std::string nativeStreamRetirementJson(const NativeStreamRetirementRecord& r) {
    require(isJournalIdentifier(r.stream) && isSha256Hex(r.profileOperation) && isRootDisplayInstanceId(r.deviceInstanceId));
    require(r.session != 0 && r.session != 0xFFFFFFFFu);
    require(isSha256Hex(r.operation) && r.operation != r.profileOperation);
    require(r.phase == "prepared" || r.phase == "retired");
    require(isSha256Hex(r.geometry));
    require(r.previousSha256.empty() || isSha256Hex(r.previousSha256));
    require(r.expiredConsoleSha256.empty() || isSha256Hex(r.expiredConsoleSha256));
    require(realProcess(r.service) && realProcess(r.worker) && r.service.processId != r.worker.processId);
    require(r.fresh.session != 0 && r.fresh.session != 0xFFFFFFFFu && isSha256Hex(r.fresh.logon) && r.fresh.tick != 0 &&
            r.fresh.foreign.empty());
    require(r.replacement >= kMinimumOwnerLease && r.generation >= 2);
    for (std::size_t i = 0; i < kRetiredJournalCount; ++i) {
        require(isSha256Hex(r.pins[i]) || (i >= 4 && r.pins[i].empty()));
    }
    const bool schema2 = !r.expiredConsoleSha256.empty();
    std::string text = "{\"schema\":" + std::string(schema2 ? "2" : "1") +
                       ",\"kind\":\"native-stream-retirement\",\"stream\":" + jsonQuote(r.stream) +
                       ",\"profileOperation\":" + jsonQuote(r.profileOperation) +
                       ",\"deviceInstanceId\":" + jsonQuote(r.deviceInstanceId) +
                       ",\"session\":" + journalDecimal(std::uint64_t{r.session}) + ",\"operation\":" + jsonQuote(r.operation) +
                       ",\"phase\":" + jsonQuote(r.phase) + ",\"geometry\":" + jsonQuote(r.geometry) +
                       ",\"service\":" + processIdentityJson(r.service) + ",\"worker\":" + processIdentityJson(r.worker) +
                       ",\"fresh\":" + recoveryScopeJson(r.fresh) + ",\"console\":" + consoleBindingJson(r.console) +
                       ",\"replacement\":\"" + hexUint64(r.replacement) +
                       "\",\"generation\":" + journalDecimal(std::uint64_t{r.generation}) +
                       ",\"previousSha256\":" + jsonQuote(r.previousSha256) + ",\"pins\":[";
    for (std::size_t i = 0; i < kRetiredJournalCount; ++i) text += (i == 0 ? "" : ",") + jsonQuote(r.pins[i]);
    text += ']';
    if (schema2) text += ",\"expiredConsoleSha256\":" + jsonQuote(r.expiredConsoleSha256);
    text += '}';
    require(text.size() <= kNativeRetirementCap);
    return text;
}

NativeStreamRetirementRecord parseNativeStreamRetirement(std::string_view text) {
    require(!text.empty() && text.size() <= kNativeRetirementCap);
    const Json root = parseStreamJournalJson(text);
    const Json& schema = jsonMember(&root, "schema");
    require(schema.isNumber() && (std::get<double>(schema) == 1 || std::get<double>(schema) == 2));
    const bool schema2 = std::get<double>(schema) == 2;
    requireMemberCount(root, schema2 ? 18 : 17);
    require(readJournalString(jsonMember(&root, "kind")) == "native-stream-retirement");
    NativeStreamRetirementRecord r;
    r.stream = readJournalString(jsonMember(&root, "stream"));
    r.profileOperation = readJournalString(jsonMember(&root, "profileOperation"));
    r.deviceInstanceId = readJournalString(jsonMember(&root, "deviceInstanceId"));
    r.operation = readJournalString(jsonMember(&root, "operation"));
    r.phase = readJournalString(jsonMember(&root, "phase"));
    r.geometry = readJournalString(jsonMember(&root, "geometry"));
    r.previousSha256 = readJournalString(jsonMember(&root, "previousSha256"));
    r.session = readJournalInteger(jsonMember(&root, "session"), 1, 4294967294u);
    if (schema2) {
        r.expiredConsoleSha256 = readJournalString(jsonMember(&root, "expiredConsoleSha256"));
        require(isSha256Hex(r.expiredConsoleSha256));
    }
    r.service = readProcessIdentity(jsonMember(&root, "service"));
    r.worker = readProcessIdentity(jsonMember(&root, "worker"));
    try {
        r.fresh = parseRecoveryScope(jsonMember(&root, "fresh"));
    } catch (const std::exception&) {
        require(false);
    }
    r.console = parseConsoleBinding(jsonMember(&root, "console"));
    r.replacement = readJournalHexUint64(jsonMember(&root, "replacement"));
    r.generation = readJournalInteger(jsonMember(&root, "generation"), 2, 4294967295u);
    const auto* pins = std::get_if<JsonArray>(&jsonMember(&root, "pins"));
    require(pins != nullptr && pins->size() == kRetiredJournalCount);
    for (std::size_t i = 0; i < kRetiredJournalCount; ++i) r.pins[i] = readJournalString((*pins)[i]);
    require(nativeStreamRetirementJson(r) == text);
    return r;
}

NativeRuntimeJournalAccess nativeStreamRetirementMarkerAccess(const std::u16string& path, JournalTrust trusted,
                                                              JournalFileSystem files) {
    require(journalFileName(path) == kFileNames[6]);
    return nativeJournalFileAccess(
        path, kNativeRetirementCap, [](const std::string& text) { parseNativeStreamRetirement(text); },
        std::move(trusted), std::move(files));
}

NativeRuntimeJournalAccess nativeStreamRetirementMarkerAccess(const std::u16string& path, JournalTrust trusted) {
    return nativeStreamRetirementMarkerAccess(path, std::move(trusted), platformJournalFileSystem());
}

std::u16string retiredJournalFileName(std::size_t index) {
    require(index <= kRetiredJournalCount);
    return kFileNames[index];
}

std::uint64_t retirementHistoryCap(std::size_t index) {
    require(index <= kRetiredJournalCount);
    return kHistoryCaps[index];
}

std::u16string retirementHistoryPath(const std::u16string& privateFolder, std::string_view operation, std::size_t index) {
    require(isSha256Hex(operation) && index <= kRetiredJournalCount);
    return inFolder(inFolder(historyRoot(privateFolder), toWide(std::string(operation))), kFileNames[index]);
}

NativeStreamRetirementIo nativeStreamRetirementFileAccess(const std::u16string& privateFolder, JournalTrust trusted,
                                                          JournalFileSystem files, const RecoveryFileSystem& recovery) {
    require(journalFileName(privateFolder) == u"private");
    NativeStreamRetirementIo io;
    io.marker = nativeStreamRetirementMarkerAccess(inFolder(privateFolder, kFileNames[6]), trusted, files);
    io.journals = {nativeStreamProfileFileAccess(inFolder(privateFolder, kFileNames[0]), trusted, files),
                   nativeStreamLaunchFileAccess(inFolder(privateFolder, kFileNames[1]), trusted, files),
                   nativeRuntimeFileAccess(inFolder(privateFolder, kFileNames[2]), trusted, files),
                   nativeDisplayIdentityFileAccess(inFolder(privateFolder, kFileNames[3]), trusted, files,
                                                   platformDpapiAccess()),
                   nativeStreamReclaimFileAccess(inFolder(privateFolder, kFileNames[4]), trusted, files),
                   nativeBaselineFileAccess(inFolder(privateFolder, kFileNames[5]), trusted, files)};
    io.readHistory = [privateFolder, trusted, files](std::string_view operation,
                                                     std::size_t index) -> std::optional<std::string> {
        const std::u16string path = retirementHistoryPath(privateFolder, operation, index);
        if (!existingHistoryFolder(inFolder(historyRoot(privateFolder), toWide(std::string(operation))), files)) {
            return std::nullopt;
        }
        return readNativeJournalFile(path, trusted, kHistoryCaps[index], files);
    };
    io.writeHistory = [privateFolder, trusted, files, recovery](std::string_view operation, std::size_t index,
                                                                const std::string& text) {
        try {
            const std::u16string path = retirementHistoryPath(privateFolder, operation, index);
            const std::u16string folder = inFolder(historyRoot(privateFolder), toWide(std::string(operation)));
            if (!trusted(privateFolder) || !madeHistoryFolder(historyRoot(privateFolder), trusted, files, recovery) ||
                !madeHistoryFolder(folder, trusted, files, recovery)) {
                return false;
            }
            removeJournalLeftovers(
                folder,
                [](std::u16string_view journal) {
                    for (std::size_t i = 0; i < kRetiredJournalCount; ++i) {
                        if (journal == kFileNames[i]) return true;
                    }
                    return false;
                },
                files);
            const NativeRuntimeJournalAccess copy =
                nativeJournalFileAccess(path, kHistoryCaps[index], [](const std::string&) {}, trusted, files);
            return copy.replace(std::nullopt, text) && copy.read() == text;
        } catch (...) {
            return false;
        }
    };
    io.removeJournal = [privateFolder, trusted, recovery](std::size_t index, const std::string& expected) {
        try {
            if (index != 0 && index != 1 && index != 4 && index != 5) return false;
            const std::u16string path = inFolder(privateFolder, kFileNames[index]);
            if (!trusted(privateFolder) || !trusted(path) || expected.size() > kHistoryCaps[index]) return false;
            return recovery.deleteIfUnchanged(path, expected);
        } catch (...) {
            return false;
        }
    };
    io.readRecord = [privateFolder, trusted, files](std::string_view operation,
                                                    std::string_view recordSha256) -> std::optional<std::string> {
        require(isSha256Hex(operation) && isSha256Hex(recordSha256));
        if (!existingHistoryFolder(recordsFolder(privateFolder), files)) return std::nullopt;
        std::optional<std::string> text =
            readNativeJournalFile(recordPath(privateFolder, recordSha256), trusted, kNativeRetirementCap, files);
        if (text) require(sha256Hex(*text) == recordSha256 && parseNativeStreamRetirement(*text).operation == operation);
        return text;
    };
    io.writeRecord = [privateFolder, trusted, files, recovery](std::string_view operation, std::string_view recordSha256,
                                                               const std::string& text) {
        try {
            if (!isSha256Hex(operation) || !isSha256Hex(recordSha256) || sha256Hex(text) != recordSha256 ||
                parseNativeStreamRetirement(text).operation != operation) {
                return false;
            }
            std::uint32_t attributes = 0;
            if (files.attributes(historyRoot(privateFolder), attributes) != 0 ||
                !madeHistoryFolder(recordsFolder(privateFolder), trusted, files, recovery)) {
                return false;
            }
            removeJournalLeftovers(
                recordsFolder(privateFolder),
                [](std::u16string_view journal) { return digestNamed(journal, u".record.json"); }, files);
            const NativeRuntimeJournalAccess record = nativeJournalFileAccess(
                recordPath(privateFolder, recordSha256), kNativeRetirementCap,
                [](const std::string& t) { parseNativeStreamRetirement(t); }, trusted, files);
            return record.replace(std::nullopt, text);
        } catch (...) {
            return false;
        }
    };
    return io;
}

NativeStreamRetirementIo nativeStreamRetirementFileAccess(const std::u16string& privateFolder, JournalTrust trusted) {
    return nativeStreamRetirementFileAccess(privateFolder, std::move(trusted), platformJournalFileSystem(),
                                            platformRecoveryFileSystem());
}

}  // namespace host
