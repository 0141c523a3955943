#include "display/recovery/reclaim_record.h"

#include <stdexcept>

#include "display/journals/journal_values.h"
#include "display/journals/owner_identity.h"
#include "display/journals/runtime_record.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

void require(bool valid) { requireJournalValid(valid); }

bool realProcess(const NativeStreamProcessIdentity& p) {
    return p.processId != 0 && p.processId != 0xFFFFFFFFu && p.creationTime != 0;
}

constexpr std::string_view kHexDigits = "0123456789abcdef";

}  // namespace

std::string journalHexBytes(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += kHexDigits[byte >> 4];
        text += kHexDigits[byte & 0xF];
    }
    return text;
}

std::string readJournalHexBytes(const Json& value) {
    const std::string text = readJournalString(value);
    require(!text.empty() && text.size() <= 16384 && text.size() % 2 == 0);
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto high = kHexDigits.find(text[i]);
        const auto low = kHexDigits.find(text[i + 1]);
        require(high != std::string_view::npos && low != std::string_view::npos);
        bytes += static_cast<char>(high << 4 | low);
    }
    return bytes;
}

std::string reclaimRuntimeText(const NativeStreamReclaimRecord& record) {
    NativeDisplayRuntimeRecord runtime;
    try {
        runtime = parseNativeDisplayRuntime(record.runtimeBefore);
    } catch (const std::exception&) {
        require(false);
    }
    require(runtime.deviceInstanceId == record.deviceInstanceId && runtime.phase == "stable" &&
            runtime.generation != 0xFFFFFFFFu && runtime.generation + 1 == record.generation &&
            runtime.baselineSha256.empty());
    runtime.generation = record.generation;
    runtime.phase = "recovery";
    return nativeDisplayRuntimeJson(runtime);
}

std::string nativeStreamReclaimJson(const NativeStreamReclaimRecord& r) {
    require(isJournalIdentifier(r.stream) && isSha256Hex(r.profileOperation) && isRootDisplayInstanceId(r.deviceInstanceId));
    require(r.session != 0 && r.session != 0xFFFFFFFFu);
    require(isSha256Hex(r.operation) && isSha256Hex(r.launchSha256) && isSha256Hex(r.profileSha256) &&
            isSha256Hex(r.runtimeSha256) && r.operation != r.profileOperation);
    require(r.previous >= kMinimumOwnerLease && r.replacement >= kMinimumOwnerLease && r.previous != r.replacement);
    require(r.generation >= 2);
    require(realProcess(r.service) && realProcess(r.worker) && r.service.processId != r.worker.processId);
    const bool before = !r.identityBefore.empty() || !r.runtimeBefore.empty();
    if (before) {
        NativeDisplayIdentity identity = unprotectNativeDisplayIdentity(r.identityBefore);
        const bool sameLease = identity.owner.ownerLease() == r.previous;
        identity.owner.clear();
        require(sameLease && sha256Hex(r.runtimeBefore) == r.runtimeSha256);
        reclaimRuntimeText(r);
        require(r.identityBefore.size() <= kNativeIdentityCap);
    }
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
        text += ",\"identityBefore\":\"" + journalHexBytes(r.identityBefore) + "\",\"runtimeBefore\":" + jsonQuote(r.runtimeBefore);
    }
    text += '}';
    require(text.size() <= kNativeReclaimCap);
    return text;
}

NativeStreamReclaimRecord parseNativeStreamReclaim(std::string_view text) {
    require(!text.empty() && text.size() <= kNativeReclaimCap);
    const Json root = parseControlJson(text);
    const Json& schema = jsonMember(&root, "schema");
    require(schema.isNumber() && (std::get<double>(schema) == 1 || std::get<double>(schema) == 2));
    const bool before = std::get<double>(schema) == 2;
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
    reclaimIntentJson(intent);
    return intent;
}

NativeRuntimeJournalAccess nativeStreamReclaimFileAccess(const std::u16string& path, JournalTrust trusted,
                                                         JournalFileSystem files) {
    require(journalFileName(path) == u"native-stream-reclaim.json");
    return nativeJournalFileAccess(
        path, kNativeReclaimCap, [](const std::string& text) { parseNativeStreamReclaim(text); }, std::move(trusted),
        std::move(files));
}

NativeRuntimeJournalAccess nativeStreamReclaimFileAccess(const std::u16string& path, JournalTrust trusted) {
    return nativeStreamReclaimFileAccess(path, std::move(trusted), platformJournalFileSystem());
}

}  // namespace host
