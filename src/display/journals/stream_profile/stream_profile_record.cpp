/*
 * Defines which stream profiles are valid and turns each into one exact JSON text and back. The
 * writer validates before it produces text. The reader fills a record, writes it again and accepts
 * the input only if the two texts are byte for byte equal, so the validation rules guard both
 * directions. The revision key hashes that same text, and the file access built at the end hands
 * the reader to the journal as its content check.
 */
#include "display/journals/stream_profile/stream_profile_record.h"

#include <stdexcept>

#include "display/journals/stream_profile/console_binding.h"
#include "display/journals/journal_values.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/topology_baseline.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

constexpr const char* kKind = "native-stream-profile";

// Rules checked through this helper share one error name, so the name alone doesn't tell which
// rule broke. The embedded scope and payload checks can throw names of their own.
void require(bool valid) {
    if (!valid) throw std::runtime_error("native_stream_journal_invalid");
}

bool sameLuidParts(DisplayConfigLuid luid, std::uint32_t low, std::int32_t high) {
    return luid.LowPart == low && luid.HighPart == high;
}

}  // namespace

// There is no default case, so a number cast to the enum from outside 0 to 4 leaves the switch and
// throws. The validator depends on that throw, and the parser uses these names as its lookup
// table.
std::string streamProfilePhaseName(NativeStreamProfilePhase phase) {
    switch (phase) {
        case NativeStreamProfilePhase::prepared: return "prepared";
        case NativeStreamProfilePhase::active: return "active";
        case NativeStreamProfilePhase::restoring: return "restoring";
        case NativeStreamProfilePhase::restored: return "restored";
        case NativeStreamProfilePhase::recovery: return "recovery";
    }
    throw std::runtime_error("native_stream_journal_invalid");
}

void validateStreamProfileRecord(const NativeStreamProfileRecord& r) {
    require(r.launchSha256.empty() || isSha256Hex(r.launchSha256));
    require(isJournalIdentifier(r.stream) && isSha256Hex(r.operation) && isRootDisplayInstanceId(r.deviceInstanceId));
    require(r.session != 0 && r.session != 0xFFFFFFFFu && r.revision != 0);
    // The results of these three calls are dropped; they are made for the exceptions they raise,
    // for example for a phase of 5.
    streamProfilePhaseName(r.phase);
    nativeDisplayLeaseJson(r.entry);
    nativeDisplayLeaseJson(r.current);
    // The current lease may move on to a later generation, but not back to an earlier one, and its
    // number of targets stays that of the entry lease.
    require(r.current.generation >= r.entry.generation && r.current.targets.size() == r.entry.targets.size());
    // Borrowing the pid and generation from the entry lease leaves the targets as the only part
    // that can differ, so this compares the payload's targets with those held at entry.
    require(sameDisplayLease(NativeDisplayLease{r.entry.servicePid, r.entry.generation, r.profile.targets}, r.entry));
    const std::string payload = streamProfilePayloadJson(r.profile);
    require(isSha256Hex(r.profileSha256) && r.profileSha256 == sha256Hex(payload));
    // The baseline is rebuilt from the payload's own topology and must come first, because the
    // scope is checked against its displays and targets.
    const NativeTopologyBaseline baseline = validateTopologyBaseline(r.profile.topology, r.profile.targets, "0");
    r.scope.validate(baseline.ccd, baseline.targets);
    require(r.session == r.scope.session);
    require(r.scope.foreignComplete());
    require(r.profile.suppressedConsole.has_value());
    const DisplayV2Console& console = *r.profile.suppressedConsole;
    consoleBindingJson(r.console);
    require(sameLuid(r.console.sourceAdapter, console.sourceAdapter) && sameLuid(r.console.targetAdapter, console.targetAdapter) &&
            r.console.source == console.source && r.console.target == console.target);
    // Exactly one source and target pair is wanted: both adapter LUIDs and both ids must equal the
    // suppressed console's. The pointer refers into the record's scope, so it holds for the rest
    // of this function.
    const NativeForeignBinding* entry = nullptr;
    for (const NativeForeignBinding& f : r.scope.foreign) {
        if (sameLuidParts(console.sourceAdapter, f.sourceAdapterLow, f.sourceAdapterHigh) &&
            sameLuidParts(console.targetAdapter, f.targetAdapterLow, f.targetAdapterHigh) && f.source == console.source &&
            f.target == console.target) {
            entry = &f;
            break;
        }
    }
    require(entry != nullptr);
    const auto identity = canonicalStreamConsoleIdentity(r.console);
    require(identity.has_value());
    // An adapter LUID lasts only until Windows restarts, so the entry is also tied to the binding
    // by device path. Both of its paths, once normalized, must equal the interface path of the
    // canonical identity.
    const auto sourcePath = normalizeDevicePath(toWide(entry->sourcePath), 127);
    const auto targetPath = normalizeDevicePath(toWide(entry->targetPath), 127);
    require(sourcePath && targetPath && *sourcePath == identity->adapter.interfacePath &&
            *targetPath == identity->adapter.interfacePath);
    // A prepared profile has changed nothing yet: no resize was ever numbered, and the current
    // lease is still the entry lease.
    if (r.phase == NativeStreamProfilePhase::prepared)
        require(!r.resize && r.resizeSequence == 0 && sameDisplayLease(r.current, r.entry));
    if (r.phase == NativeStreamProfilePhase::restoring || r.phase == NativeStreamProfilePhase::restored ||
        r.phase == NativeStreamProfilePhase::recovery)
        require(r.stopRequested);
    // An open resize carries the record's latest sequence, say 4 and 4. The reverse doesn't hold:
    // with no resize open, resizeSequence may still be 4 from an earlier one.
    if (r.resize) {
        require(r.phase == NativeStreamProfilePhase::active || r.phase == NativeStreamProfilePhase::recovery);
        require(isSha256Hex(r.resize->operation) && isSha256Hex(r.resize->requestSha256) && r.resize->sequence != 0 &&
                r.resize->sequence == r.resizeSequence);
    }
}

std::string nativeStreamProfileJson(const NativeStreamProfileRecord& r) {
    validateStreamProfileRecord(r);
    // The member order is part of the format, since the parser compares whole texts. The schema
    // number follows from the launch digest alone: empty gives 1, present gives 2.
    std::string text = "{\"schema\":" + std::string(r.launchSha256.empty() ? "1" : "2") + ",\"kind\":\"" + kKind +
                       "\",\"stream\":" + jsonQuote(r.stream) + ",\"operation\":" + jsonQuote(r.operation) +
                       ",\"deviceInstanceId\":" + jsonQuote(r.deviceInstanceId) +
                       ",\"session\":" + journalDecimal(std::uint64_t{r.session}) +
                       ",\"phase\":" + jsonQuote(streamProfilePhaseName(r.phase)) +
                       ",\"revision\":" + journalDecimal(std::uint64_t{r.revision}) +
                       ",\"resizeSequence\":" + journalDecimal(std::uint64_t{r.resizeSequence}) +
                       ",\"stopRequested\":" + (r.stopRequested ? "true" : "false") +
                       ",\"entry\":" + nativeDisplayLeaseJson(r.entry) + ",\"current\":" + nativeDisplayLeaseJson(r.current) +
                       ",\"scope\":" + recoveryScopeJson(r.scope) + ",\"console\":" + consoleBindingJson(r.console) +
                       ",\"profileSha256\":" + jsonQuote(r.profileSha256) +
                       ",\"profile\":" + streamProfilePayloadJson(r.profile) + ",\"resize\":";
    if (r.resize) {
        text += "{\"operation\":" + jsonQuote(r.resize->operation) + ",\"requestSha256\":" + jsonQuote(r.resize->requestSha256) +
                ",\"sequence\":" + journalDecimal(std::uint64_t{r.resize->sequence}) + '}';
    } else {
        text += "null";
    }
    if (!r.launchSha256.empty()) text += ",\"launchSha256\":" + jsonQuote(r.launchSha256);
    text += '}';
    return text;
}

NativeStreamProfileRecord parseNativeStreamProfile(std::string_view text) {
    // The size limit is applied before any JSON work, so an oversized text is refused without
    // being parsed.
    require(!text.empty() && text.size() <= kStreamProfileCap);
    const Json root = parseStreamJournalJson(text);
    const auto* members = std::get_if<JsonObject>(&root);
    require(members != nullptr);
    const Json& schema = jsonMember(&root, "schema");
    require(schema.isNumber() && (std::get<double>(schema) == 1 || std::get<double>(schema) == 2));
    const bool withLaunch = std::get<double>(schema) == 2;
    const Json& kind = jsonMember(&root, "kind");
    require(kind.isString() && std::get<std::string>(kind) == kKind);
    // The exact count refuses unknown extra members. A schema 1 text that also carries
    // launchSha256 has 18 members where 17 are expected.
    require(members->size() == (withLaunch ? 18u : 17u));

    NativeStreamProfileRecord r;
    if (withLaunch) {
        r.launchSha256 = readJournalString(jsonMember(&root, "launchSha256"));
        // An empty digest is legal in a record but means schema 1, so a schema 2 text has to bring
        // a real one.
        require(isSha256Hex(r.launchSha256));
    }
    r.stream = readJournalString(jsonMember(&root, "stream"));
    r.operation = readJournalString(jsonMember(&root, "operation"));
    r.deviceInstanceId = readJournalString(jsonMember(&root, "deviceInstanceId"));
    r.session = readJournalInteger(jsonMember(&root, "session"), 1, 0xFFFFFFFEu);
    const std::string phase = readJournalString(jsonMember(&root, "phase"));
    bool named = false;
    // The bound must equal the highest enum value: the name lookup throws at 5, and a phase added
    // without raising the bound could be written but not read back.
    for (std::uint32_t p = 0; p <= 4; ++p) {
        if (streamProfilePhaseName(static_cast<NativeStreamProfilePhase>(p)) == phase) {
            r.phase = static_cast<NativeStreamProfilePhase>(p);
            named = true;
        }
    }
    require(named);
    r.revision = readJournalInteger(jsonMember(&root, "revision"), 1, 0xFFFFFFFFu);
    r.resizeSequence = readJournalInteger(jsonMember(&root, "resizeSequence"), 0, 0xFFFFFFFFu);
    const Json& stop = jsonMember(&root, "stopRequested");
    require(stop.isBool());
    r.stopRequested = std::get<bool>(stop);
    r.entry = parseNativeDisplayLease(jsonMember(&root, "entry"));
    r.current = parseNativeDisplayLease(jsonMember(&root, "current"));
    r.scope = parseRecoveryScope(jsonMember(&root, "scope"));
    r.console = parseConsoleBinding(jsonMember(&root, "console"));
    r.profileSha256 = readJournalString(jsonMember(&root, "profileSha256"));
    r.profile = parseStreamProfilePayload(jsonMember(&root, "profile"));
    const Json& resize = jsonMember(&root, "resize");
    if (!resize.isNull()) {
        requireJournalObjectSize(resize, 3);
        NativeStreamProfileResize value;
        value.operation = readJournalString(jsonMember(&resize, "operation"));
        value.requestSha256 = readJournalString(jsonMember(&resize, "requestSha256"));
        value.sequence = readJournalInteger(jsonMember(&resize, "sequence"), 1, 0xFFFFFFFFu);
        r.resize = std::move(value);
    }
    // Writing the record again runs the full validation, which the parser doesn't call elsewhere,
    // and refuses other spellings of the same data, such as added spaces or reordered members.
    require(nativeStreamProfileJson(r) == text);
    return r;
}

NativeStreamProfileKey nativeStreamProfileKey(const NativeStreamProfileRecord& record) {
    return NativeStreamProfileKey{record.revision, sha256Hex(nativeStreamProfileJson(record))};
}

NativeRuntimeJournalAccess nativeStreamProfileFileAccess(const std::u16string& path, JournalTrust trusted,
                                                         JournalFileSystem files) {
    if (journalFileName(path) != u"native-stream-profile.json") throw std::runtime_error("native_stream_journal_invalid");
    // The parsed record is thrown away; the parser serves here as a check that throws on text it
    // doesn't accept.
    return nativeJournalFileAccess(
        path, kStreamProfileCap, [](const std::string& text) { parseNativeStreamProfile(text); }, std::move(trusted),
        std::move(files));
}

NativeRuntimeJournalAccess nativeStreamProfileFileAccess(const std::u16string& path, JournalTrust trusted) {
    return nativeStreamProfileFileAccess(path, std::move(trusted), platformJournalFileSystem());
}

}  // namespace host
