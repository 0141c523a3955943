/*
 * Writes, parses and proves the record of a display takeover. The writer holds the field rules,
 * and the parser reuses it by writing the parsed record again and demanding the identical text, so
 * a rule added to the writer binds both directions. matchesReclaim then joins the record to the
 * launch, profile, runtime and identity texts through digests, leases, generations and process
 * states, and reads all five texts a second time before it agrees. The small intent object carries
 * the digests that tell it which texts are meant. The file access at the end attaches the parser
 * to the journal file as its validator.
 */
#include "display/recovery/reclaim_record.h"

#include <array>
#include <stdexcept>

#include "display/journals/journal_values.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_profile_evidence.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/journals/owner_identity.h"
#include "display/journals/runtime_record.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

void require(bool valid) { requireJournalValid(valid); }

// Id 0 and the all-ones id are refused, as is a zero creation time; the creation time matters
// because Windows reuses process ids.
bool realProcess(const NativeStreamProcessIdentity& p) {
    return p.processId != 0 && p.processId != 0xFFFFFFFFu && p.creationTime != 0;
}

constexpr std::string_view kHexDigits = "0123456789abcdef";

}  // namespace

std::string journalHexBytes(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Without the cast a byte such as 0xff could be a negative char, and the shift would give
        // an index outside the digit table. Byte 0x7a gives 7 and 10, written "7a".
        const auto byte = static_cast<unsigned char>(c);
        text += kHexDigits[byte >> 4];
        text += kHexDigits[byte & 0xF];
    }
    return text;
}

std::string readJournalHexBytes(const Json& value) {
    const std::string text = readJournalString(value);
    // The even length lets the loop read text[i + 1] without a further bound check, and the cap
    // limits the result to 8192 bytes.
    require(!text.empty() && text.size() <= 16384 && text.size() % 2 == 0);
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto high = kHexDigits.find(text[i]);
        const auto low = kHexDigits.find(text[i + 1]);
        require(high != std::string_view::npos && low != std::string_view::npos);
        // The position of a digit in the table is its value: "7a" finds 7 and 10, and 7 << 4 | 10
        // is 122, or 0x7a. Upper-case digits are not in the table, so each byte has one accepted
        // spelling.
        bytes += static_cast<char>(high << 4 | low);
    }
    return bytes;
}

std::string reclaimRuntimeText(const NativeStreamReclaimRecord& record) {
    NativeDisplayRuntimeRecord runtime;
    try {
        // Whatever standard exception the runtime parser throws is turned into the journal's own
        // error, so callers see one reason for a bad runtimeBefore.
        runtime = parseNativeDisplayRuntime(record.runtimeBefore);
    } catch (const std::exception&) {
        require(false);
    }
    // The maximum generation is excluded before adding 1, since 0xFFFFFFFF + 1 would wrap to 0.
    // With a record at generation 4, the runtime before must be stable at 3; a text at 2 or
    // already at 4 is refused.
    require(runtime.deviceInstanceId == record.deviceInstanceId && runtime.phase == "stable" &&
            runtime.generation != 0xFFFFFFFFu && runtime.generation + 1 == record.generation &&
            runtime.baselineSha256.empty());
    runtime.generation = record.generation;
    runtime.phase = "recovery";
    return nativeDisplayRuntimeJson(runtime);
}

// Validates the whole record before building any text, so a caller never gets JSON for a record
// that breaks a rule. Schema 1 leaves out the two earlier texts; schema 2 carries both.
std::string nativeStreamReclaimJson(const NativeStreamReclaimRecord& r) {
    require(isJournalIdentifier(r.stream) && isSha256Hex(r.profileOperation) && isRootDisplayInstanceId(r.deviceInstanceId));
    require(r.session != 0 && r.session != 0xFFFFFFFFu);
    require(isSha256Hex(r.operation) && isSha256Hex(r.launchSha256) && isSha256Hex(r.profileSha256) &&
            isSha256Hex(r.runtimeSha256) && r.operation != r.profileOperation);
    require(r.previous >= kMinimumOwnerLease && r.replacement >= kMinimumOwnerLease && r.previous != r.replacement);
    require(r.generation >= 2);
    require(realProcess(r.service) && realProcess(r.worker) && r.service.processId != r.worker.processId);
    // Either text alone already selects schema 2, so a half-filled record runs into the checks
    // below instead of being written as schema 1 with a text silently dropped.
    const bool before = !r.identityBefore.empty() || !r.runtimeBefore.empty();
    if (before) {
        NativeDisplayIdentity identity = unprotectNativeDisplayIdentity(r.identityBefore);
        const bool sameLease = identity.owner.ownerLease() == r.previous;
        // The decoded owner is wiped before the next require, which may throw; only the result of
        // the lease comparison is kept.
        identity.owner.clear();
        require(sameLease && sha256Hex(r.runtimeBefore) == r.runtimeSha256);
        // Called for its checks alone, and the text it returns is dropped: a runtime that could
        // not be raised to this generation must not be recorded.
        reclaimRuntimeText(r);
        require(r.identityBefore.size() <= kNativeIdentityCap);
    }
    // Member order and spelling are part of the format, because the parser compares bytes. The
    // leases are written as hexadecimal strings since a JSON number is held here as a double:
    // 0x6000000000000001 would round to 0x6000000000000000 and two different leases would look
    // equal.
    std::string text = "{\"schema\":" + std::string(before ? "2" : "1") + ",\"kind\":\"native-stream-reclaim\",\"stream\":" +
                       jsonQuote(r.stream) + ",\"profileOperation\":" + jsonQuote(r.profileOperation) +
                       ",\"deviceInstanceId\":" + jsonQuote(r.deviceInstanceId) +
                       ",\"session\":" + journalDecimal(std::uint64_t{r.session}) + ",\"operation\":" + jsonQuote(r.operation) +
                       ",\"launchSha256\":" + jsonQuote(r.launchSha256) + ",\"profileSha256\":" + jsonQuote(r.profileSha256) +
                       ",\"runtimeSha256\":" + jsonQuote(r.runtimeSha256) + ",\"previous\":\"" + hexUint64(r.previous) +
                       "\",\"replacement\":\"" + hexUint64(r.replacement) +
                       "\",\"generation\":" + journalDecimal(std::uint64_t{r.generation}) +
                       ",\"service\":" + processIdentityJson(r.service) + ",\"worker\":" + processIdentityJson(r.worker);
    if (before) {
        // The protected identity is raw bytes and goes out as hex, doubling its size; the runtime
        // is JSON text already and is only quoted. Both count towards the cap checked below.
        text += ",\"identityBefore\":\"" + journalHexBytes(r.identityBefore) + "\",\"runtimeBefore\":" + jsonQuote(r.runtimeBefore);
    }
    text += '}';
    require(text.size() <= kNativeReclaimCap);
    return text;
}

NativeStreamReclaimRecord parseNativeStreamReclaim(std::string_view text) {
    require(!text.empty() && text.size() <= kNativeReclaimCap);
    const Json root = parseStreamJournalJson(text);
    const Json& schema = jsonMember(&root, "schema");
    require(schema.isNumber() && (std::get<double>(schema) == 1 || std::get<double>(schema) == 2));
    const bool before = std::get<double>(schema) == 2;
    // The count refuses unknown members: fifteen are common to both schemas, and schema 2 adds
    // identityBefore and runtimeBefore.
    requireMemberCount(root, before ? 17 : 15);
    require(readJournalString(jsonMember(&root, "kind")) == "native-stream-reclaim");
    NativeStreamReclaimRecord r;
    r.stream = readJournalString(jsonMember(&root, "stream"));
    r.profileOperation = readJournalString(jsonMember(&root, "profileOperation"));
    r.deviceInstanceId = readJournalString(jsonMember(&root, "deviceInstanceId"));
    r.session = readJournalInteger(jsonMember(&root, "session"), 1, 4294967294u);
    r.operation = readJournalString(jsonMember(&root, "operation"));
    r.launchSha256 = readJournalString(jsonMember(&root, "launchSha256"));
    r.profileSha256 = readJournalString(jsonMember(&root, "profileSha256"));
    r.runtimeSha256 = readJournalString(jsonMember(&root, "runtimeSha256"));
    r.previous = readJournalHexUint64(jsonMember(&root, "previous"));
    r.replacement = readJournalHexUint64(jsonMember(&root, "replacement"));
    r.generation = readJournalInteger(jsonMember(&root, "generation"), 2, 4294967295u);
    r.service = readProcessIdentity(jsonMember(&root, "service"));
    r.worker = readProcessIdentity(jsonMember(&root, "worker"));
    if (before) {
        r.identityBefore = readJournalHexBytes(jsonMember(&root, "identityBefore"));
        r.runtimeBefore = readJournalString(jsonMember(&root, "runtimeBefore"));
    }
    // Writing the record again applies every rule of the writer and refuses other spacing, member
    // order or number spelling. For schema 2 it also unprotects identityBefore, so parsing needs
    // the DPAPI state that can open it and may throw the identity's own errors.
    require(nativeStreamReclaimJson(r) == text);
    return r;
}

std::string reclaimIntentJson(const NativeStreamReclaimIntent& intent) {
    require(isSha256Hex(intent.intentSha256) && isSha256Hex(intent.identitySha256) && isSha256Hex(intent.runtimeSha256) &&
            intent.generation >= 2);
    return "{\"intentSha256\":" + jsonQuote(intent.intentSha256) + ",\"identitySha256\":" + jsonQuote(intent.identitySha256) +
           ",\"runtimeSha256\":" + jsonQuote(intent.runtimeSha256) +
           ",\"generation\":" + journalDecimal(std::uint64_t{intent.generation}) + '}';
}

NativeStreamReclaimIntent parseReclaimIntent(const Json& value) {
    requireMemberCount(value, 4);
    NativeStreamReclaimIntent intent;
    intent.intentSha256 = readJournalString(jsonMember(&value, "intentSha256"));
    intent.identitySha256 = readJournalString(jsonMember(&value, "identitySha256"));
    intent.runtimeSha256 = readJournalString(jsonMember(&value, "runtimeSha256"));
    intent.generation = readJournalInteger(jsonMember(&value, "generation"), 2, 4294967295u);
    // The text is discarded; the call checks that the three members are SHA-256 digests, which
    // reading them as strings does not.
    reclaimIntentJson(intent);
    return intent;
}

bool matchesReclaim(const NativeStreamProfileRecord& profile, const NativeStreamProfileEvidence& evidence,
                    const NativeStreamReclaimIntent& intent, const NativeStreamReclaimReaders& readers,
                    const NativeStreamProcessIdentity& service, const NativeStreamProcessIdentity& worker,
                    const std::function<NativeStreamProcessState(const NativeStreamProcessIdentity&)>& observer,
                    std::uint64_t now) {
    try {
        // The future test stands before the subtraction because the values are unsigned and would
        // wrap. With tick 9000, now 12000 is still accepted and 12001 is too late.
        if (!observer || evidence.scope.tick == 0 || evidence.scope.tick > now || now - evidence.scope.tick > 3000) {
            return false;
        }
        reclaimIntentJson(intent);
        // This order must stay in step with the names bound to the first snapshot below; swapping
        // two entries would compare digests against the wrong texts.
        const std::function<std::optional<std::string>()>* const sources[] = {
            &readers.reclaim, &readers.launch, &readers.profile, &readers.runtime, &readers.identity};
        const auto readAll = [&]() -> std::optional<std::array<std::string, 5>> {
            std::array<std::string, 5> texts;
            for (std::size_t i = 0; i < texts.size(); ++i) {
                // A reader that was not set counts the same as a file that is not there: no proof.
                if (!*sources[i]) return std::nullopt;
                std::optional<std::string> text = (*sources[i])();
                if (!text) return std::nullopt;
                texts[i] = std::move(*text);
            }
            return texts;
        };
        const std::optional<std::array<std::string, 5>> first = readAll();
        if (!first) return false;
        const auto& [reclaimText, launchText, profileText, runtimeText, identityBytes] = *first;
        // The intent names three texts by digest, and the profile must equal the caller's record
        // as written. The launch text has no digest in the intent; it is tied in further down
        // through the reclaim's launchSha256.
        if (sha256Hex(reclaimText) != intent.intentSha256 || sha256Hex(runtimeText) != intent.runtimeSha256 ||
            sha256Hex(identityBytes) != intent.identitySha256 || profileText != nativeStreamProfileJson(profile)) {
            return false;
        }
        const NativeStreamReclaimRecord reclaim = parseNativeStreamReclaim(reclaimText);
        const NativeStreamLaunchReceipt launch = parseNativeStreamLaunch(launchText);
        // Only a reclaim that kept the owner file and runtime as they were can be proven.
        if (reclaim.identityBefore.empty() || reclaim.runtimeBefore.empty() || reclaim.service != service ||
            reclaim.worker != worker || reclaim.generation != intent.generation) {
            return false;
        }
        if (reclaim.stream != profile.stream || reclaim.profileOperation != profile.operation ||
            reclaim.deviceInstanceId != profile.deviceInstanceId || reclaim.session != profile.session ||
            sha256Hex(launchText) != reclaim.launchSha256 || !launchMatchesProfile(launch, profile) ||
            runtimeText != reclaimRuntimeText(reclaim)) {
            return false;
        }
        // Neither new process may be one of the launch's own, in either role, so a service that
        // never restarted cannot pass for its successor.
        if (service == launch.service || service == launch.worker || worker == launch.worker || worker == launch.service) {
            return false;
        }
        // Each process needs a definite answer: any state other than gone for the old pair or
        // running for the new pair refuses, unknown included.
        const auto processesAsTakenOver = [&] {
            return observer(launch.service) == NativeStreamProcessState::gone &&
                   observer(launch.worker) == NativeStreamProcessState::gone &&
                   observer(service) == NativeStreamProcessState::running &&
                   observer(worker) == NativeStreamProcessState::running;
        };
        if (!processesAsTakenOver()) return false;

        const HeldOwnerRecord before(unprotectNativeDisplayIdentity(reclaim.identityBefore).owner);
        const HeldOwnerRecord current(unprotectNativeDisplayIdentity(identityBytes).owner);
        // The lease chain runs from the launch's lease to reclaim.previous and the old owner file,
        // then to reclaim.replacement and the current file. Apart from the lease both files must
        // hold the same identity.
        if (before->ownerLease() != reclaim.previous || current->ownerLease() != reclaim.replacement ||
            reclaim.previous != launch.lease || !sameNativeDisplayIdentity(before.get(), current.get())) {
            return false;
        }
        if (profile.resize || profile.resizeSequence != 0) return false;
        for (std::size_t i = 0; i < launch.outputs.size(); ++i) {
            // The index is tested first, so ownerInstance is asked for 0 and 1 only and a third
            // output refuses the match.
            if (i > 1 || launch.outputs[i].display != before->ownerInstance(static_cast<int>(i))) return false;
        }
        // The expected lease is the launch's entry with just the service process id and generation
        // replaced, for example 300 and 4.
        NativeDisplayLease taken = launch.entry;
        taken.servicePid = service.processId;
        taken.generation = intent.generation;
        if (!sameDisplayLease(evidence.lease, taken)) return false;
        // A profile still on the launch's lease must be the exact text the reclaim recorded. One
        // already moved to the new lease has a different text by then, so the digest cannot apply;
        // a requested stop and a restoring, restored or recovery phase are demanded in its place.
        if (sameDisplayLease(profile.current, launch.entry)) {
            if (sha256Hex(profileText) != reclaim.profileSha256) return false;
        } else if (!sameDisplayLease(profile.current, taken) || !profile.stopRequested ||
                   (profile.phase != NativeStreamProfilePhase::restoring &&
                    profile.phase != NativeStreamProfilePhase::restored &&
                    profile.phase != NativeStreamProfilePhase::recovery)) {
            return false;
        }
        if (!profile.matchesEvidence(evidence, static_cast<std::uint32_t>(NativeStreamProfilePhase::restoring), true)) {
            return false;
        }
        // A file replaced while it was checked, or a process that ended meanwhile, undoes the proof.
        const std::optional<std::array<std::string, 5>> again = readAll();
        return again && *again == *first && processesAsTakenOver();
    } catch (...) {
        return false;
    }
}

NativeRuntimeJournalAccess nativeStreamReclaimFileAccess(const std::u16string& path, JournalTrust trusted,
                                                         JournalFileSystem files) {
    // The file name is fixed whatever the directory, and another name throws before any access is
    // built.
    require(journalFileName(path) == u"native-stream-reclaim.json");
    return nativeJournalFileAccess(
        path, kNativeReclaimCap, [](const std::string& text) { parseNativeStreamReclaim(text); }, std::move(trusted),
        std::move(files));
}

NativeRuntimeJournalAccess nativeStreamReclaimFileAccess(const std::u16string& path, JournalTrust trusted) {
    return nativeStreamReclaimFileAccess(path, std::move(trusted), platformJournalFileSystem());
}

}  // namespace host
