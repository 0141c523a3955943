#include "display/topology/console_profile/console_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/ccd/ccd_testing.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::kVirtualAdapter;
using testing::ownedTarget;

constexpr DisplayConfigLuid kVga{0x1001, 0};
constexpr DisplayConfigLuid kOtherGpu{0x1002, 0};
const NativeConsoleModelProof kProof{"0f8fad5b-d9cb-469f-a165-70867728950e", "std"};
constexpr const char* kSmbios = "0F8FAD5B-D9CB-469F-A165-70867728950E";

NativeConsoleAdapterIdentity adapterAt(DisplayConfigLuid luid, bool vga) {
    NativeConsoleAdapterIdentity a;
    a.adapterLuid = luid;
    a.interfacePath = vga ? u"\\\\?\\pci#ven_1234&dev_1111&subsys_11001af4&rev_02#3&267a616a&0&10#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}"
                          : u"\\\\?\\PCI#VEN_10DE&DEV_1C82#4&1#{5B45201D-F2F2-4F3B-85BB-30FF1F953599}";
    a.instanceId = vga ? u"PCI\\VEN_1234&DEV_1111&SUBSYS_11001AF4&REV_02\\3&267A616A&0&10" : u"PCI\\VEN_10DE&DEV_1C82\\4&1";
    a.enumerator = u"PCI";
    a.hardwareIds = vga ? std::vector<std::u16string>{u"PCI\\VEN_1234&DEV_1111&SUBSYS_11001AF4&REV_02", u"PCI\\VEN_1234&DEV_1111"}
                        : std::vector<std::u16string>{u"PCI\\VEN_10DE&DEV_1C82"};
    a.classGuid = kDisplayClassGuid;
    a.present = a.started = true;
    return a;
}

NativeConsoleAdapterResolver machineResolver() {
    return [](DisplayConfigLuid luid) -> std::optional<NativeConsoleAdapterIdentity> {
        if (sameLuid(luid, kVga)) return adapterAt(luid, true);
        if (sameLuid(luid, kOtherGpu)) return adapterAt(luid, false);
        if (sameLuid(luid, kVirtualAdapter)) return adapterAt(luid, false);
        return std::nullopt;
    };
}

// The console at the origin, a monitor on another GPU, owned output "0" on the virtual adapter.
NativeCcdData machine() {
    return CcdBuilder{}
        .foreign(1, 0, 0, 1024, 768)
        .foreign(2, 1024, 0, 1920, 1080)
        .active(kVirtualAdapter, 0, 0, 2944, 0, 1280, 720)
        .data;
}

TEST(ConsoleIdentityResolveTest, RuleOrder) {
    const NativeDisplayTarget owned = ownedTarget(0, 1280, 720);
    struct Case {
        const char* name;
        std::function<void(NativeCcdData&, NativeConsoleModelProof&, std::vector<NativeDisplayTarget>&,
                           NativeConsoleAdapterResolver&, bool&)>
            change;
        const char* reason;
    } cases[] = {
        {"the console", [](auto&...) {}, "console_identity_verified"},
        {"remote", [](auto&, auto&, auto&, auto&, bool& remote) { remote = true; }, "console_identity_remote_session"},
        {"model Std", [](auto&, auto& proof, auto&...) { proof.model = "Std"; }, "console_identity_model_unverified"},
        {"model std with a space", [](auto&, auto& proof, auto&...) { proof.model = "std "; },
         "console_identity_model_unverified"},
        {"another machine", [](auto&, auto& proof, auto&...) { proof.machineUuid[0] = '1'; },
         "console_identity_model_unverified"},
        {"all-zero proof", [](auto&, auto& proof, auto&...) { proof.machineUuid = "00000000-0000-0000-0000-000000000000"; },
         "console_identity_model_unverified"},
        {"no owned target", [](auto&, auto&, auto& targets, auto&...) { targets.clear(); }, "console_identity_topology_invalid"},
        {"no resolver", [](auto&, auto&, auto&, auto& resolver, bool&) { resolver = nullptr; },
         "console_identity_topology_invalid"},
        {"console cloned to a second target",
         [](auto& ccd, auto&...) {
             DisplayConfigPath copy = ccd.paths[0];
             DisplayConfigMode mode = ccd.modes[copy.targetInfo.modeInfoIdx];
             copy.targetInfo.id = mode.id = 1;
             copy.targetInfo.modeInfoIdx = static_cast<std::uint32_t>(ccd.modes.size());
             ccd.modes.push_back(mode);
             ccd.paths.push_back(copy);
         },
         "console_identity_ambiguous"},
        {"owned target on the console adapter",
         [](auto&, auto&, auto& targets, auto&...) {
             NativeDisplayTarget t = targets[0];
             t.id = "1";
             t.adapterLow = kVga.LowPart;
             t.target = 5;
             targets.push_back(t);
         },
         "console_identity_owned_adapter"},
        {"resolver throws",
         [](auto&, auto&, auto&, auto& resolver, bool&) {
             resolver = [](DisplayConfigLuid) -> std::optional<NativeConsoleAdapterIdentity> { throw std::runtime_error("x"); };
         },
         "console_identity_unresolved"},
        {"17 hardware ids",
         [](auto&, auto&, auto&, auto& resolver, bool&) {
             resolver = [inner = resolver](DisplayConfigLuid luid) {
                 auto a = inner(luid);
                 if (a && sameLuid(luid, kVga)) {
                     a->hardwareIds.clear();
                     for (int i = 0; i < 17; ++i)
                         a->hardwareIds.push_back(u"PCI\\VEN_1234&DEV_1111&SUBSYS_" + std::u16string(u"1100") +
                                                  static_cast<char16_t>(u'A' + i / 10) + static_cast<char16_t>(u'0' + i % 10) +
                                                  u"F4");
                 }
                 return a;
             };
         },
         "console_identity_unresolved"},
        {"no console",
         [](auto& ccd, auto&...) { ccd = CcdBuilder{}.foreign(2, 0, 0, 1920, 1080).active(kVirtualAdapter, 0, 0, 1920, 0, 1280, 720).data; },
         "console_identity_not_found"},
        {"65 active paths",
         [](auto& ccd, auto&...) {
             CcdBuilder more{ccd};
             for (std::uint32_t i = 0; i < 62; ++i) more.active(kOtherGpu, 1 + i, 1 + i, 4224 + 100 * static_cast<std::int32_t>(i), 0, 100, 100);
             ccd = more.data;
         },
         "console_identity_topology_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeCcdData ccd = machine();
        NativeConsoleModelProof proof = kProof;
        std::vector<NativeDisplayTarget> targets{owned};
        NativeConsoleAdapterResolver resolver = machineResolver();
        bool remote = false;
        c.change(ccd, proof, targets, resolver, remote);
        const ConsoleIdentityResolution r = resolveConsoleIdentity(proof, kSmbios, remote, ccd.paths, targets, resolver);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.binding.has_value(), std::string(c.reason) == "console_identity_verified");
        if (r.binding) {
            EXPECT_EQ(canonicalStreamConsoleIdentity(*r.binding).has_value(), true);
            EXPECT_EQ(r.binding->machineUuid, kProof.machineUuid);
            EXPECT_EQ(r.binding->adapter.interfacePath.substr(0, 12), u"\\\\?\\PCI#VEN_");
        }
    }
}

TEST(ConsoleIdentityVerifyTest, OutputStateAndBindingChange) {
    const NativeDisplayTarget owned = ownedTarget(0, 1280, 720);
    // While the profile runs the console target shows only as an inactive path.
    const NativeCcdData off =
        CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1280, 720).foreign(2, 1280, 0, 1920, 1080).inactive(kVga, 0, 0).data;
    const auto verify = [&](const NativeCcdData& ccd, std::span<const NativeDisplayTarget> targets,
                            std::optional<ExpectedConsoleOutput> expected) {
        return verifyConsoleBinding(kProof, kSmbios, false, ccd.paths, targets, machineResolver(), expected);
    };
    ConsoleBindingVerification v = verify(off, std::span(&owned, 1), std::nullopt);
    EXPECT_EQ(v.reason, "console_output_inactive");
    ASSERT_TRUE(v.output.has_value());
    EXPECT_EQ(v.output->target, 0u);
    EXPECT_FALSE(v.output->outputActive);
    EXPECT_EQ(verify(machine(), std::span(&owned, 1), std::nullopt).reason, "console_output_active");
    EXPECT_EQ(verify(machine(), {}, ExpectedConsoleOutput{kVga, 0}).reason, "console_output_active");
    EXPECT_EQ(verify(machine(), std::span(&owned, 1), ExpectedConsoleOutput{kVga, 3}).reason, "console_identity_binding_changed");
    EXPECT_EQ(verify(machine(), std::span(&owned, 1), ExpectedConsoleOutput{kVga, 0xFFFFFFFFu}).reason,
              "console_identity_topology_invalid");
}

TEST(ConsoleIdentityGrammar, CanonicalAdapterIdentities) {
    struct Case {
        const char* name;
        std::function<void(NativeConsoleAdapterIdentity&)> change;
        bool canonical;
        bool vga;
    };
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    const auto ids = [](int count) {
        std::vector<std::u16string> list;
        for (int i = 0; i < count; ++i)
            list.push_back(u"PCI\\VEN_1234&DEV_1111&SUBSYS_1100" + std::u16string{kHex[i / 16], kHex[i % 16]} + u"F4");
        return list;
    };
    const Case cases[] = {
        {"as read", [](auto&) {}, true, true},
        // The grammar sees upper-case texts only: lower-case digits pass once made canonical.
        {"lower-case ids", [](auto& a) { a.hardwareIds = {u"pci\\ven_1234&dev_1111&cc_0300"}; }, true, true},
        {"16 hardware ids", [&](auto& a) { a.hardwareIds = ids(16); }, true, true},
        {"17 hardware ids", [&](auto& a) { a.hardwareIds = ids(17); }, false, false},
        {"no hardware id", [](auto& a) { a.hardwareIds.clear(); }, false, false},
        {"the same id twice", [](auto& a) { a.hardwareIds = {u"PCI\\VEN_1234&DEV_1111", u"pci\\ven_1234&dev_1111"}; }, false,
         false},
        {"an id of CC 5 digits", [](auto& a) { a.hardwareIds.push_back(u"PCI\\VEN_1234&DEV_1111&CC_03000"); }, true, false},
        {"not started", [](auto& a) { a.started = false; }, false, false},
        {"zero LUID", [](auto& a) { a.adapterLuid = {}; }, false, false},
        {"a path with a slash", [](auto& a) { a.interfacePath += u"/x"; }, false, false},
        {"a path of 128 characters", [](auto& a) { a.interfacePath = u"\\\\?\\" + std::u16string(124, u'A'); }, false, false},
        {"another enumerator", [](auto& a) { a.enumerator = u"ROOT"; }, true, false},
        {"a bad instance suffix", [](auto& a) { a.instanceId = u"PCI\\VEN_1234&DEV_1111\\3-267"; }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeConsoleAdapterIdentity a = adapterAt(kVga, true);
        c.change(a);
        const std::optional<NativeConsoleAdapterIdentity> canonical = canonicalAdapterIdentity(a);
        ASSERT_EQ(canonical.has_value(), c.canonical);
        if (!canonical) continue;
        EXPECT_EQ(canonical->isQemuStandardVga(), c.vga);
        EXPECT_TRUE(std::is_sorted(canonical->hardwareIds.begin(), canonical->hardwareIds.end()));
    }
}

TEST(ConsoleIdentityGrammar, TheSameConsoleWhateverTheCaseOfItsPath) {
    const NativeDisplayTarget owned = ownedTarget(0, 1280, 720);
    const ConsoleIdentityResolution r =
        resolveConsoleIdentity(kProof, kSmbios, false, machine().paths, std::span(&owned, 1), machineResolver());
    ASSERT_TRUE(r.binding.has_value());
    NativeConsoleBinding lower = *r.binding;
    for (char16_t& c : lower.adapter.interfacePath)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    EXPECT_TRUE(sameStreamConsoleIdentity(*r.binding, lower));
    NativeConsoleBinding moved = *r.binding;
    moved.target = 1;
    EXPECT_FALSE(sameStreamConsoleIdentity(*r.binding, moved));
}

// The console's adapter drives a path from another adapter's source while an owned target sits on
// it: resolution names the cross-adapter fault first, verification the owned adapter.
void crossAdapterWithOwnedTarget(NativeCcdData& ccd, std::vector<NativeDisplayTarget>& targets) {
    ccd.paths[0].sourceInfo.adapterId = kOtherGpu;
    NativeDisplayTarget t = targets[0];
    t.id = "1";
    t.adapterLow = kVga.LowPart;
    t.target = 5;
    targets.push_back(t);
}

TEST(ConsoleIdentityResolveTest, CrossAdapterComesBeforeOwnedAdapter) {
    NativeCcdData ccd = machine();
    std::vector<NativeDisplayTarget> targets{ownedTarget(0, 1280, 720)};
    crossAdapterWithOwnedTarget(ccd, targets);
    EXPECT_EQ(resolveConsoleIdentity(kProof, kSmbios, false, ccd.paths, targets, machineResolver()).reason,
              "console_identity_cross_adapter");
    EXPECT_EQ(verifyConsoleBinding(kProof, kSmbios, false, ccd.paths, targets, machineResolver(), std::nullopt).reason,
              "console_identity_owned_adapter");
}

TEST(ConsoleIdentityVerifyTest, RuleOrder) {
    const NativeDisplayTarget owned = ownedTarget(0, 1280, 720);
    struct Case {
        const char* name;
        std::function<void(NativeCcdData&, NativeConsoleModelProof&, std::vector<NativeDisplayTarget>&,
                           NativeConsoleAdapterResolver&, bool&)>
            change;
        const char* reason;
    } cases[] = {
        {"the console", [](auto&...) {}, "console_output_active"},
        {"remote", [](auto&, auto&, auto&, auto&, bool& remote) { remote = true; }, "console_identity_remote_session"},
        {"model Std", [](auto&, auto& proof, auto&...) { proof.model = "Std"; }, "console_identity_model_unverified"},
        {"no resolver", [](auto&, auto&, auto&, auto& resolver, bool&) { resolver = nullptr; },
         "console_identity_topology_invalid"},
        {"no owned target", [](auto&, auto&, auto& targets, auto&...) { targets.clear(); }, "console_output_active"},
        {"three owned targets",
         [](auto&, auto&, auto& targets, auto&...) { targets = {ownedTarget(0, 800, 600), ownedTarget(1, 800, 600), ownedTarget(2, 800, 600)}; },
         "console_identity_topology_invalid"},
        {"an owned target named 2", [](auto&, auto&, auto& targets, auto&...) { targets[0].id = "2"; },
         "console_identity_topology_invalid"},
        {"two owned targets on one output",
         [](auto&, auto&, auto& targets, auto&...) {
             NativeDisplayTarget t = targets[0];
             t.id = "1";
             targets.push_back(t);
         },
         "console_identity_topology_invalid"},
        {"cross adapter with an owned target on the console adapter",
         [](auto& ccd, auto&, auto& targets, auto&...) { crossAdapterWithOwnedTarget(ccd, targets); },
         "console_identity_owned_adapter"},
        {"cross adapter", [](auto& ccd, auto&...) { ccd.paths[0].sourceInfo.adapterId = kOtherGpu; },
         "console_identity_cross_adapter"},
        // Unavailable paths are skipped here, never refused.
        {"the console unavailable", [](auto& ccd, auto&...) { ccd.paths[0].targetInfo.targetAvailable = 0; },
         "console_identity_not_found"},
        {"a second console target",
         [](auto& ccd, auto&...) { ccd = CcdBuilder{ccd}.inactive(kVga, 0, 1).data; }, "console_identity_ambiguous"},
        {"resolver throws",
         [](auto&, auto&, auto&, auto& resolver, bool&) {
             resolver = [](DisplayConfigLuid) -> std::optional<NativeConsoleAdapterIdentity> { throw std::runtime_error("x"); };
         },
         "console_identity_unresolved"},
        {"65 active paths",
         [](auto& ccd, auto&...) {
             CcdBuilder more{ccd};
             for (std::uint32_t i = 0; i < 62; ++i) more.active(kOtherGpu, 1 + i, 1 + i, 4224 + 100 * static_cast<std::int32_t>(i), 0, 100, 100);
             ccd = more.data;
         },
         "console_identity_topology_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeCcdData ccd = machine();
        NativeConsoleModelProof proof = kProof;
        std::vector<NativeDisplayTarget> targets{owned};
        NativeConsoleAdapterResolver resolver = machineResolver();
        bool remote = false;
        c.change(ccd, proof, targets, resolver, remote);
        const ConsoleBindingVerification v =
            verifyConsoleBinding(proof, kSmbios, remote, ccd.paths, targets, resolver, std::nullopt);
        EXPECT_EQ(v.reason, c.reason);
        EXPECT_EQ(v.output.has_value(), std::string(c.reason).rfind("console_output_", 0) == 0);
    }
}

}  // namespace
}  // namespace host
