#include "display/topology/console_profile/console_identity.h"

#include <algorithm>
#include <set>

#include "display/topology/ccd/ccd_snapshot.h"
#include "foundation/text/text.h"

namespace host {
namespace {

constexpr std::u16string_view kQemuVgaPrefix = u"PCI\\VEN_1234&DEV_1111";

bool upperHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

bool instanceTailChar(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'&' || c == u'_';
}

bool zeroLuid(DisplayConfigLuid luid) { return luid.LowPart == 0 && luid.HighPart == 0; }

}  // namespace

std::optional<std::u16string> normalizeDevicePath(std::u16string_view text, std::size_t max) {
    if (text.empty() || text.size() > max) return std::nullopt;
    std::u16string out(text);
    for (char16_t& c : out) {
        if (c < 33 || c > 126) return std::nullopt;
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return out;
}

bool isQemuStandardVgaHardwareId(std::u16string_view text) {
    if (text.size() < kQemuVgaPrefix.size() || text.substr(0, kQemuVgaPrefix.size()) != kQemuVgaPrefix) return false;
    std::u16string_view rest = text.substr(kQemuVgaPrefix.size());
    std::set<std::u16string_view> seen;
    while (!rest.empty()) {
        if (rest.front() != u'&') return false;
        rest.remove_prefix(1);
        const std::size_t end = std::min(rest.find(u'&'), rest.size());
        const std::u16string_view part = rest.substr(0, end);
        rest.remove_prefix(end);
        const std::size_t underscore = part.find(u'_');
        if (underscore == std::u16string_view::npos) return false;
        const std::u16string_view name = part.substr(0, underscore);
        const std::u16string_view value = part.substr(underscore + 1);
        if (!seen.insert(name).second) return false;
        const bool lengthFits = (name == u"SUBSYS" && value.size() == 8) || (name == u"REV" && value.size() == 2) ||
                                (name == u"CC" && (value.size() == 4 || value.size() == 6));
        if (!lengthFits || !std::all_of(value.begin(), value.end(), upperHex)) return false;
    }
    return true;
}

bool NativeConsoleAdapterIdentity::isQemuStandardVga() const {
    if (enumerator != u"PCI") return false;
    const std::size_t slash = instanceId.size() > 4 ? instanceId.find(u'\\', 4) : std::u16string::npos;
    if (slash == std::u16string::npos || slash + 1 >= instanceId.size()) return false;
    if (!isQemuStandardVgaHardwareId(std::u16string_view(instanceId).substr(0, slash))) return false;
    if (!std::all_of(instanceId.begin() + static_cast<std::ptrdiff_t>(slash) + 1, instanceId.end(), instanceTailChar))
        return false;
    return std::all_of(hardwareIds.begin(), hardwareIds.end(),
                       [](const std::u16string& id) { return isQemuStandardVgaHardwareId(id); });
}

std::optional<NativeConsoleAdapterIdentity> canonicalAdapterIdentity(const NativeConsoleAdapterIdentity& identity) {
    if (zeroLuid(identity.adapterLuid) || !identity.present || !identity.started ||
        !(identity.classGuid == kDisplayClassGuid) || identity.hardwareIds.empty() || identity.hardwareIds.size() > 16)
        return std::nullopt;
    auto interfacePath = normalizeDevicePath(identity.interfacePath, 127);
    auto instanceId = normalizeDevicePath(identity.instanceId, 200);
    auto enumerator = normalizeDevicePath(identity.enumerator, 32);
    if (!interfacePath || !instanceId || !enumerator) return std::nullopt;
    if (interfacePath->size() < 5 || interfacePath->compare(0, 4, u"\\\\?\\") != 0 ||
        interfacePath->find(u'/') != std::u16string::npos)
        return std::nullopt;
    NativeConsoleAdapterIdentity out = identity;
    out.interfacePath = std::move(*interfacePath);
    out.instanceId = std::move(*instanceId);
    out.enumerator = std::move(*enumerator);
    out.hardwareIds.clear();
    for (const std::u16string& id : identity.hardwareIds) {
        auto normalised = normalizeDevicePath(id, 200);
        if (!normalised) return std::nullopt;
        out.hardwareIds.push_back(std::move(*normalised));
    }
    std::sort(out.hardwareIds.begin(), out.hardwareIds.end());
    if (std::adjacent_find(out.hardwareIds.begin(), out.hardwareIds.end()) != out.hardwareIds.end()) return std::nullopt;
    return out;
}

std::optional<NativeConsoleBinding> canonicalStreamConsoleIdentity(const NativeConsoleBinding& binding) {
    const auto uuid = normalizeGuidText(binding.machineUuid);
    if (!uuid) return std::nullopt;
    auto adapter = canonicalAdapterIdentity(binding.adapter);
    if (!adapter || binding.model != "std" || !adapter->isQemuStandardVga()) return std::nullopt;
    if (!sameLuid(binding.sourceAdapter, binding.targetAdapter) || !sameLuid(binding.targetAdapter, adapter->adapterLuid))
        return std::nullopt;
    if (binding.source == 0xFFFFFFFFu || binding.target == 0xFFFFFFFFu) return std::nullopt;
    NativeConsoleBinding out = binding;
    out.machineUuid = *uuid;
    out.adapter = std::move(*adapter);
    return out;
}

bool sameStreamConsoleIdentity(const NativeConsoleBinding& a, const NativeConsoleBinding& b) {
    const auto x = canonicalStreamConsoleIdentity(a);
    const auto y = canonicalStreamConsoleIdentity(b);
    return x && y && x->machineUuid == y->machineUuid && x->model == y->model &&
           sameLuid(x->sourceAdapter, y->sourceAdapter) && sameLuid(x->targetAdapter, y->targetAdapter) &&
           x->source == y->source && x->target == y->target && x->adapter.interfacePath == y->adapter.interfacePath &&
           x->adapter.instanceId == y->adapter.instanceId && x->adapter.enumerator == y->adapter.enumerator &&
           x->adapter.hardwareIds == y->adapter.hardwareIds;
}

namespace {

bool proofHolds(const NativeConsoleModelProof& proof, std::string_view smbiosUuid) {
    if (proof.model != "std") return false;
    const auto claimed = normalizeGuidText(proof.machineUuid);
    const auto machine = normalizeGuidText(smbiosUuid);
    return claimed && machine && *claimed == *machine;
}

bool endsAtTarget(const DisplayConfigPath& p, const NativeDisplayTarget& t) {
    return p.targetInfo.adapterId.LowPart == t.adapterLow && p.targetInfo.adapterId.HighPart == t.adapterHigh &&
           p.targetInfo.id == t.target;
}

bool onAdapter(const NativeDisplayTarget& t, DisplayConfigLuid luid) {
    return t.adapterLow == luid.LowPart && t.adapterHigh == luid.HighPart;
}

// The resolver's canonical identity of the adapter; nothing when unreadable, another adapter's or
// not canonical.
std::optional<NativeConsoleAdapterIdentity> resolvedAdapter(const NativeConsoleAdapterResolver& resolver,
                                                            DisplayConfigLuid luid) {
    const std::optional<NativeConsoleAdapterIdentity> found = resolver(luid);
    if (!found || !sameLuid(found->adapterLuid, luid)) return std::nullopt;
    return canonicalAdapterIdentity(*found);
}

}  // namespace

ConsoleIdentityResolution resolveConsoleIdentity(const NativeConsoleModelProof& proof, std::string_view smbiosUuid,
                                                 bool remote, std::span<const DisplayConfigPath> paths,
                                                 std::span<const NativeDisplayTarget> targets,
                                                 const NativeConsoleAdapterResolver& resolver) {
    const auto refuse = [](const char* reason) { return ConsoleIdentityResolution{std::nullopt, reason}; };
    if (remote) return refuse("console_identity_remote_session");
    if (!proofHolds(proof, smbiosUuid)) return refuse("console_identity_model_unverified");
    if (!resolver || paths.empty() || paths.size() > 4096 || targets.empty() || targets.size() > 2)
        return refuse("console_identity_topology_invalid");
    std::optional<NativeConsoleBinding> candidate;
    std::size_t active = 0;
    for (const DisplayConfigPath& p : paths) {
        if (!pathActive(p)) continue;
        if (++active > 64 || p.targetInfo.targetAvailable == 0) return refuse("console_identity_topology_invalid");
        try {
            if (std::any_of(targets.begin(), targets.end(), [&](const NativeDisplayTarget& t) { return endsAtTarget(p, t); }))
                continue;
            const auto adapter = resolvedAdapter(resolver, p.targetInfo.adapterId);
            if (!adapter) return refuse("console_identity_unresolved");
            if (!adapter->isQemuStandardVga()) continue;
            if (!sameLuid(p.sourceInfo.adapterId, p.targetInfo.adapterId)) return refuse("console_identity_cross_adapter");
            if (std::any_of(targets.begin(), targets.end(),
                            [&](const NativeDisplayTarget& t) { return onAdapter(t, adapter->adapterLuid); }))
                return refuse("console_identity_owned_adapter");
            if (candidate) return refuse("console_identity_ambiguous");
            NativeConsoleBinding binding{*normalizeGuidText(proof.machineUuid), proof.model, *adapter,
                                         p.sourceInfo.adapterId, p.targetInfo.adapterId, p.sourceInfo.id, p.targetInfo.id};
            candidate = canonicalStreamConsoleIdentity(binding);
            if (!candidate) return refuse("console_identity_unresolved");
        } catch (...) {
            return refuse("console_identity_unresolved");
        }
    }
    if (!candidate) return refuse("console_identity_not_found");
    const DisplayConfigLuid luid = candidate->adapter.adapterLuid;
    std::size_t onConsole = 0;
    for (const DisplayConfigPath& p : paths)
        if (pathActive(p) && (sameLuid(p.sourceInfo.adapterId, luid) || sameLuid(p.targetInfo.adapterId, luid))) ++onConsole;
    if (onConsole != 1) return refuse("console_identity_ambiguous");
    return ConsoleIdentityResolution{std::move(candidate), "console_identity_verified"};
}

ConsoleBindingVerification verifyConsoleBinding(const NativeConsoleModelProof& proof, std::string_view smbiosUuid,
                                                bool remote, std::span<const DisplayConfigPath> paths,
                                                std::span<const NativeDisplayTarget> targets,
                                                const NativeConsoleAdapterResolver& resolver,
                                                const std::optional<ExpectedConsoleOutput>& expected) {
    const auto refuse = [](const char* reason) { return ConsoleBindingVerification{std::nullopt, reason}; };
    constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    if (remote) return refuse("console_identity_remote_session");
    if (!proofHolds(proof, smbiosUuid)) return refuse("console_identity_model_unverified");
    if (!resolver || paths.empty() || paths.size() > 4096 || targets.size() > 2) return refuse("console_identity_topology_invalid");
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if ((targets[i].id != "0" && targets[i].id != "1") || targets[i].target == kNone)
            return refuse("console_identity_topology_invalid");
        for (std::size_t j = 0; j < i; ++j) {
            if (targets[j].id == targets[i].id ||
                (sameAdapter(targets[j], targets[i]) && targets[j].target == targets[i].target))
                return refuse("console_identity_topology_invalid");
        }
    }
    if (expected && expected->target == kNone) return refuse("console_identity_topology_invalid");

    std::vector<NativeConsoleAdapterIdentity> cache;
    std::optional<VerifiedConsoleOutput> candidate;
    DisplayConfigLuid candidateAdapter{};
    std::size_t active = 0;
    std::size_t outputs = 0;
    for (const DisplayConfigPath& p : paths) {
        if (pathActive(p) && ++active > 64) return refuse("console_identity_topology_invalid");
        try {
            if (p.targetInfo.targetAvailable == 0 ||
                std::any_of(targets.begin(), targets.end(), [&](const NativeDisplayTarget& t) { return endsAtTarget(p, t); }))
                continue;
            const DisplayConfigLuid luid = p.targetInfo.adapterId;
            auto cached = std::find_if(cache.begin(), cache.end(),
                                       [&](const NativeConsoleAdapterIdentity& a) { return sameLuid(a.adapterLuid, luid); });
            if (cached == cache.end()) {
                if (cache.size() > 63) return refuse("console_identity_topology_invalid");
                auto adapter = resolvedAdapter(resolver, luid);
                if (!adapter) return refuse("console_identity_unresolved");
                cache.push_back(std::move(*adapter));
                cached = cache.end() - 1;
            }
            if (!cached->isQemuStandardVga()) continue;
            if (std::any_of(targets.begin(), targets.end(), [&](const NativeDisplayTarget& t) { return onAdapter(t, luid); }))
                return refuse("console_identity_owned_adapter");
            if (!sameLuid(p.sourceInfo.adapterId, luid)) return refuse("console_identity_cross_adapter");
            if (p.targetInfo.id == kNone || p.sourceInfo.id == kNone) return refuse("console_identity_topology_invalid");
            if (!candidate) {
                candidate = VerifiedConsoleOutput{*normalizeGuidText(proof.machineUuid), "std", *cached, p.targetInfo.id, false};
                candidateAdapter = luid;
            } else if (!sameLuid(candidateAdapter, luid) || candidate->target != p.targetInfo.id) {
                return refuse("console_identity_ambiguous");
            }
            if (pathActive(p)) {
                if (++outputs > 1) return refuse("console_identity_ambiguous");
                candidate->outputActive = true;
            }
        } catch (...) {
            return refuse("console_identity_unresolved");
        }
    }
    if (!candidate) return refuse("console_identity_not_found");
    for (const DisplayConfigPath& p : paths) {
        if (pathActive(p) && sameLuid(p.sourceInfo.adapterId, candidateAdapter) &&
            (!sameLuid(p.targetInfo.adapterId, candidateAdapter) || p.targetInfo.id != candidate->target))
            return refuse("console_identity_cross_adapter");
    }
    if (expected && (!sameLuid(expected->adapter, candidateAdapter) || expected->target != candidate->target))
        return refuse("console_identity_binding_changed");
    const char* reason = candidate->outputActive ? "console_output_active" : "console_output_inactive";
    return ConsoleBindingVerification{std::move(candidate), reason};
}

}  // namespace host
