#include "display/profile/console_reenable.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "display/journals/journal_testing.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::preparedProfile;
using testing::qemuConsoleBinding;

constexpr DisplayConfigLuid kConsoleAdapter{0x1001, 0};
constexpr std::uint32_t kErrorInvalidParameter = 87;

// The console tool's view while a stream profile holds the console off: the profile's shifted
// layout active and the console path inactive but available.
NativeCcdData suppressedTopology() {
    NativeCcdData data = preparedProfile().profile.layout;
    CcdBuilder console;
    console.inactive(kConsoleAdapter, 0, 0);
    data.paths.push_back(console.data.paths[0]);
    return data;
}

// The fake display world: queries answer the current configuration; an apply turns the console
// path on (unless told to lose another path), counted with every call.
struct FakeDisplays {
    NativeCcdData current = suppressedTopology();
    std::string profile = nativeStreamProfileJson(preparedProfile());
    std::string machine = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    std::string device = "ROOT\\DISPLAY\\0001";
    bool eligible = true;
    int eligibleAnswersLeft = 100;
    std::uint32_t validateError = 0;
    bool loseAPathOnApply = false;
    std::function<void()> betweenQueries;
    int queries = 0;
    std::vector<std::uint32_t> configures;
    // The virtual display driver's adapter, when its outputs count as owned.
    std::optional<DisplayConfigLuid> ownedAdapter;

    NativeConsoleReenableAccess access() {
        NativeConsoleReenableAccess a;
        a.eligible = [this] { return eligible && eligibleAnswersLeft-- > 0; };
        a.queryDisplayConfig = [this] {
            if (++queries == 2 && betweenQueries) betweenQueries();
            return current;
        };
        a.configureDisplay = [this](const NativeCcdData& configuration, std::uint32_t flags) -> std::uint32_t {
            configures.push_back(flags);
            if (flags == kConfigureValidate) return validateError;
            current = configuration;
            if (loseAPathOnApply) current.paths[0].flags &= ~kPathActive;
            return 0;
        };
        a.adapterIdentity = [this](DisplayConfigLuid adapter) -> std::optional<NativeConsoleAdapterIdentity> {
            if (adapter.LowPart == kConsoleAdapter.LowPart) return qemuConsoleBinding().adapter;
            if (ownedAdapter && adapter.LowPart == ownedAdapter->LowPart) {
                NativeConsoleAdapterIdentity owned;
                owned.adapterLuid = adapter;
                owned.instanceId = u"ROOT\\DISPLAY\\0001";
                owned.interfacePath = u"\\\\?\\ROOT#DISPLAY#0001#{E6F07B5F-EE97-4A90-B076-33F57BF4EAA7}";
                owned.enumerator = u"ROOT";
                owned.hardwareIds = {u"Root\\ZorvaneDisplay"};
                owned.classGuid = kDisplayClassGuid;
                owned.present = owned.started = true;
                return owned;
            }
            return std::nullopt;
        };
        a.readProfileText = [this]() -> std::optional<std::string> {
            if (profile.empty()) return std::nullopt;
            return profile;
        };
        a.deviceInstanceId = device;
        a.machineUuid = machine;
        return a;
    }
};

struct Expected {
    bool ok;
    const char* code;
    bool consoleKnown;
    std::uint32_t systemError;
};

void expectResult(const NativeResetConsoleResult& r, const Expected& e) {
    EXPECT_EQ(r.ok, e.ok);
    EXPECT_EQ(r.code, e.code);
    EXPECT_EQ(r.consoleKnown, e.consoleKnown);
    EXPECT_EQ(r.systemError, e.systemError);
}

TEST(ConsoleReenable, TurnsTheRecordedConsoleBackOnAndVerifiesIt) {
    FakeDisplays world;
    const NativeResetConsoleResult r = reenableConsoleDisplay(world.access());
    expectResult(r, {true, "console_reenabled", true, 0});
    EXPECT_EQ(world.configures, (std::vector<std::uint32_t>{kConfigureValidate, kConfigureApply}));
    EXPECT_EQ(r.activeDisplays, 3u);
    // Done: a second run finds the console on and changes nothing.
    world.configures.clear();
    expectResult(reenableConsoleDisplay(world.access()), {true, "console_active", true, 0});
    EXPECT_TRUE(world.configures.empty());
}

TEST(ConsoleReenable, RefusalsAndWhatTheyLeaveUntouched) {
    struct Case {
        const char* name;
        std::function<void(FakeDisplays&)> setup;
        Expected expected;
        int queries;
        std::vector<std::uint32_t> configures;
    };
    const std::vector<std::uint32_t> none;
    const std::vector<std::uint32_t> validated{kConfigureValidate};
    const std::vector<std::uint32_t> both{kConfigureValidate, kConfigureApply};
    const Case cases[] = {
        {"no configured device", [](FakeDisplays& w) { w.device.clear(); }, {false, "ineligible", false, 0}, 0, none},
        {"not eligible", [](FakeDisplays& w) { w.eligible = false; }, {false, "ineligible", false, 0}, 0, none},
        {"eligibility lost before validating", [](FakeDisplays& w) { w.eligibleAnswersLeft = 1; },
         {false, "ineligible", true, 0}, 1, none},
        {"an owned output is still active", [](FakeDisplays& w) { w.ownedAdapter = testing::kLaunchAdapter; },
         {false, "owned_output_active", false, 0}, 1, none},
        {"validation refused", [](FakeDisplays& w) { w.validateError = kErrorInvalidParameter; },
         {false, "reenable_rejected", true, kErrorInvalidParameter}, 1, validated},
        {"the configuration changed between the queries", [](FakeDisplays& w) {
             w.betweenQueries = [&w] { w.current.modes[0].sourceMode.width = 800; };
         }, {false, "reenable_rejected", true, 0}, 2, validated},
        {"a path lost after the apply", [](FakeDisplays& w) { w.loseAPathOnApply = true; },
         {false, "reenable_unverified", true, 0}, 3, both},
        {"a profile of another machine", [](FakeDisplays& w) { w.machine = "11111111-2222-3333-4444-555555555555"; },
         {true, "display_active", false, 0}, 1, none},
        {"the console path twice", [](FakeDisplays& w) { w.current.paths.push_back(w.current.paths.back()); },
         {true, "display_active", false, 0}, 1, none},
        {"the console target unavailable", [](FakeDisplays& w) { w.current.paths.back().targetInfo.targetAvailable = 0; },
         {true, "display_active", false, 0}, 1, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDisplays world;
        c.setup(world);
        expectResult(reenableConsoleDisplay(world.access()), c.expected);
        EXPECT_EQ(world.queries, c.queries);
        EXPECT_EQ(world.configures, c.configures);
    }
}

TEST(ConsoleReenable, WithoutAProfileTheActiveDisplaysDecide) {
    FakeDisplays qemu;
    qemu.profile.clear();
    qemu.current = CcdBuilder{}.foreign(1, 0, 0, 1024, 768).data;
    expectResult(reenableConsoleDisplay(qemu.access()), {true, "console_active", true, 0});

    FakeDisplays dark;
    dark.profile.clear();
    dark.current = CcdBuilder{}.inactive(kConsoleAdapter, 0, 0).data;
    const NativeResetConsoleResult r = reenableConsoleDisplay(dark.access());
    expectResult(r, {false, "no_active_display", false, 0});
    EXPECT_EQ(r.activeDisplays, 0u);

    FakeDisplays failing;
    NativeConsoleReenableAccess access = failing.access();
    access.queryDisplayConfig = []() -> NativeCcdData { throw NativeTopologyWindowsError(31); };
    expectResult(reenableConsoleDisplay(access), {false, "query_failed", false, 31});
}

}  // namespace
}  // namespace host
