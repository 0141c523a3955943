#include "display/journals/stream_profile/launch_receipt.h"

#include <stdexcept>

#include "display/journals/journal_values.h"
#include "display/journals/owner_identity.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

void require(bool valid) { requireJournalValid(valid); }

bool realProcess(const NativeStreamProcessIdentity& p) {
    return p.processId != 0 && p.processId != 0xFFFFFFFFu && p.creationTime != 0;
}

}  // namespace

void NativeStreamLaunchReceipt::validate() const {
    require(isJournalIdentifier(stream));
    require(isSha256Hex(operation));
    require(isRootDisplayInstanceId(deviceInstanceId));
    require(session != 0 && session != 0xFFFFFFFFu);
    require(realProcess(service) && realProcess(worker));
    require(service.processId != worker.processId);
    require(service.processId == entry.servicePid);
    require(session == scope.session);
    require(isSha256Hex(scope.logon) && static_cast<std::int64_t>(scope.tick) > 0 && scope.foreign.empty());
    nativeDisplayLeaseJson(entry);
    require(lease >= 0x6000000000000000ULL);
    require(outputs.size() == entry.targets.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        require(outputs[i].display != 0);
        for (std::size_t j = 0; j < i; ++j) {
            require(outputs[j].display != outputs[i].display && outputs[j].connector != outputs[i].connector);
        }
    }
}

std::string nativeStreamLaunchJson(const NativeStreamLaunchReceipt& r) {
    r.validate();
    std::string text = "{\"schema\":1,\"kind\":\"native-stream-launch\",\"stream\":" + jsonQuote(r.stream) +
                       ",\"operation\":" + jsonQuote(r.operation) + ",\"deviceInstanceId\":" +
                       jsonQuote(r.deviceInstanceId) + ",\"session\":" + journalDecimal(std::uint64_t{r.session}) +
                       ",\"service\":" + processIdentityJson(r.service) + ",\"worker\":" +
                       processIdentityJson(r.worker) + ",\"scope\":" + recoveryScopeJson(r.scope) +
                       ",\"entry\":" + nativeDisplayLeaseJson(r.entry) + ",\"lease\":\"" + hexUint64(r.lease) +
                       "\",\"outputs\":[";
    for (std::size_t i = 0; i < r.outputs.size(); ++i) {
        if (i != 0) text += ',';
        text += "{\"display\":\"" + hexUint64(r.outputs[i].display) +
                "\",\"connector\":" + journalDecimal(std::uint64_t{r.outputs[i].connector}) + '}';
    }
    return text + "]}";
}

NativeStreamLaunchReceipt parseNativeStreamLaunch(std::string_view text) {
    require(!text.empty() && text.size() <= kNativeLaunchCap);
    const Json root = parseStreamJournalJson(text);
    requireMemberCount(root, 12);
    const Json& schema = jsonMember(&root, "schema");
    require(schema.isNumber() && std::get<double>(schema) == 1);
    require(readJournalString(jsonMember(&root, "kind")) == "native-stream-launch");
    NativeStreamLaunchReceipt r;
    r.stream = readJournalString(jsonMember(&root, "stream"));
    r.operation = readJournalString(jsonMember(&root, "operation"));
    r.deviceInstanceId = readJournalString(jsonMember(&root, "deviceInstanceId"));
    r.session = readJournalInteger(jsonMember(&root, "session"), 1, 4294967294u);
    r.service = readProcessIdentity(jsonMember(&root, "service"));
    r.worker = readProcessIdentity(jsonMember(&root, "worker"));
    r.scope = parseRecoveryScope(jsonMember(&root, "scope"));
    r.entry = parseNativeDisplayLease(jsonMember(&root, "entry"));
    r.lease = readJournalHexUint64(jsonMember(&root, "lease"));
    const auto* outputs = std::get_if<JsonArray>(&jsonMember(&root, "outputs"));
    require(outputs != nullptr && !outputs->empty() && outputs->size() <= 2);
    for (const Json& element : *outputs) {
        requireMemberCount(element, 2);
        NativeStreamLaunchOutput output;
        output.display = readJournalHexUint64(jsonMember(&element, "display"));
        output.connector = readJournalInteger(jsonMember(&element, "connector"), 0, 4294967295u);
        r.outputs.push_back(output);
    }
    require(nativeStreamLaunchJson(r) == text);
    return r;
}

int NativeStreamLaunchReceipt::profileLinkCode(const std::string& profileLaunchSha256, bool sameOperation,
                                               const NativeDisplayLease& profileEntry,
                                               const NativeRecoveryScope& profileScope) const {
    if (profileLaunchSha256.empty() || profileLaunchSha256 != sha256Hex(nativeStreamLaunchJson(*this))) return 1;
    if (!sameOperation) return 2;
    if (!sameDisplayLease(entry, profileEntry)) return 3;
    if (!scope.matches(profileScope)) return 4;
    return 0;
}

int NativeStreamLaunchReceipt::verifyWorkerBindingOf(const std::string& profileLaunchSha256, bool sameOperation,
                                                     const NativeDisplayLease& profileEntry,
                                                     const NativeRecoveryScope& profileScope, std::uint32_t servicePid,
                                                     const NativeStreamProcessIdentity& caller, bool recovering,
                                                     std::optional<std::uintptr_t> serviceProcess,
                                                     const NativeStreamProcessObserver& observer) const {
    try {
        if (const int code = profileLinkCode(profileLaunchSha256, sameOperation, profileEntry, profileScope)) return code;
        if (servicePid != service.processId) return 5;
        if (caller.processId == 0 || caller.creationTime == 0 || caller.processId == servicePid) return 6;
        if (serviceProcess) {
            if (observer.identityOf(*serviceProcess) != service) return 7;
            if (observer.exited(*serviceProcess)) return 8;
        } else if (observer.observe(service) != NativeStreamProcessState::running) {
            return 9;
        }
        if (!recovering) return caller == worker ? 0 : 10;
        if (caller == worker) return 11;
        if (observer.observe(worker) != NativeStreamProcessState::gone) return 12;
        return 0;
    } catch (...) {
        return 13;
    }
}

bool sameOutputIdentities(const NativeDisplayOwnerRecord& owner, std::uint64_t ownerLease,
                          const std::vector<NativeStreamLaunchOutput>& outputs) {
    if (ownerLease != owner.ownerLease() || outputs.empty() || outputs.size() > 2) return false;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].display != owner.ownerInstance(static_cast<int>(i)) || outputs[i].connector == 0xFFFFFFFFu) {
            return false;
        }
    }
    return true;
}

NativeRuntimeJournalAccess nativeStreamLaunchFileAccess(const std::u16string& path, JournalTrust trusted,
                                                        JournalFileSystem files) {
    require(journalFileName(path) == u"native-stream-launch.json");
    return nativeJournalFileAccess(
        path, kNativeLaunchCap, [](const std::string& text) { parseNativeStreamLaunch(text); }, std::move(trusted),
        std::move(files));
}

NativeRuntimeJournalAccess nativeStreamLaunchFileAccess(const std::u16string& path, JournalTrust trusted) {
    return nativeStreamLaunchFileAccess(path, std::move(trusted), platformJournalFileSystem());
}

}  // namespace host
