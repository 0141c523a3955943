#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/ccd/ccd_testing.h"
#include "display/topology/console_profile/stream_profile_layout.h"
#include "display/topology/topology_baseline.h"
#include "display/topology/topology_plan.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::kVirtualAdapter;
using testing::ownedTarget;

std::string streamProfileLayoutErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

const DisplayV2Console kConsole{{0x1001, 0}, {0x1001, 0}, 0, 0};

// The source of path n shown on one more target, with a target mode of its own.
void cloneOnto(NativeCcdData& data, std::size_t n, DisplayConfigLuid adapter, std::uint32_t target) {
    DisplayConfigPath copy = data.paths[n];
    DisplayConfigMode mode = data.modes[copy.targetInfo.modeInfoIdx];
    copy.targetInfo.adapterId = mode.adapterId = adapter;
    copy.targetInfo.id = mode.id = target;
    copy.targetInfo.modeInfoIdx = static_cast<std::uint32_t>(data.modes.size());
    data.modes.push_back(mode);
    data.paths.push_back(copy);
}

TEST(StreamProfileLayoutTest, TopologyRulesTable) {
    const std::vector<NativeDisplayTarget> one{ownedTarget(0, 1920, 1080)};
    struct Case {
        const char* name;
        NativeCcdData ccd;
        std::vector<NativeDisplayTarget> targets;
        const char* error;
    };
    const std::vector<NativeDisplayTarget> reversed{ownedTarget(1, 1280, 720), ownedTarget(0, 1920, 1080)};
    std::vector<NativeDisplayTarget> renamed{ownedTarget(0, 1920, 1080), ownedTarget(1, 1280, 720)};
    std::swap(renamed[0].id, renamed[1].id);
    const Case cases[] = {
        {"owned alone at the origin", CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).data, one, ""},
        {"touching a physical monitor", CcdBuilder{}.foreign(1, -1024, 0, 1024, 768).active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).data, one, ""},
        {"overlapping it by a pixel", CcdBuilder{}.foreign(1, -1023, 0, 1024, 768).active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).data, one,
         "native_stream_profile_invalid"},
        {"physical monitors overlapping", CcdBuilder{}.foreign(1, -1024, 0, 1024, 768).foreign(2, -1500, 0, 1024, 768).active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).data,
         one, ""},
        {"two sources at the origin", CcdBuilder{}.foreign(1, 0, 0, 1024, 768).foreign(2, 0, 0, 1024, 768).active(kVirtualAdapter, 0, 0, 1024, 0, 1920, 1080).data, one,
         "native_stream_profile_invalid"},
        {"no source at the origin", CcdBuilder{}.active(kVirtualAdapter, 0, 0, 10, 0, 1920, 1080).data, one, "native_stream_profile_invalid"},
        {"owned at another size", CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1280, 720).data, one, "native_stream_profile_invalid"},
        {"owned target twice", CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).active(kVirtualAdapter, 1, 0, 1920, 0, 1920, 1080).data,
         one, "native_stream_profile_invalid"},
        {"ids 1 then 0", CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).active(kVirtualAdapter, 1, 1, 1920, 0, 1280, 720).data,
         reversed, "native_stream_profile_invalid"},
        {"ids swapped", CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).active(kVirtualAdapter, 1, 1, 1920, 0, 1280, 720).data,
         renamed, "native_stream_profile_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(streamProfileLayoutErrorOf([&] { validateStreamProfileTopology(c.ccd, c.targets); }), c.error);
    }
    // The owned source cloned onto a physical monitor.
    NativeCcdData clone = CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).data;
    cloneOnto(clone, 0, {0x1001, 0}, 0);
    EXPECT_EQ(streamProfileLayoutErrorOf([&] { validateStreamProfileTopology(clone, one); }), "native_stream_profile_invalid");
}

TEST(StreamProfileLayoutTest, ShiftMovesEverySourceOnceWithinTheDesktop) {
    const std::vector<NativeDisplayTarget> one{ownedTarget(0, 1920, 1080)};
    const NativeCcdData ccd = CcdBuilder{}.foreign(1, 0, 0, 1920, 1080).active(kVirtualAdapter, 0, 0, 1920, 0, 1920, 1080).data;
    const StreamProfileLayout layout = streamProfileLayout(ccd, one);
    EXPECT_EQ(ccdSourceMode(layout.layout, layout.layout.paths[1]).position.x, 0);
    EXPECT_EQ(ccdSourceMode(layout.layout, layout.layout.paths[0]).position.x, -1920);

    NativeCcdData cloned = ccd;
    cloneOnto(cloned, 0, {0x1001, 0}, 5);
    const NativeCcdData shifted = NativeCcdData::shiftedCopy(cloned, -1920, 0);
    EXPECT_EQ(ccdSourceMode(shifted, shifted.paths[2]).position.x, -1920);
    EXPECT_EQ(streamProfileLayoutErrorOf([&] { NativeCcdData::shiftedCopy(ccd, 4294967296, 0); }), "native_stream_profile_bounds");
    EXPECT_EQ(streamProfileLayoutErrorOf([&] { NativeCcdData::shiftedCopy(ccd, 2147483647, 0); }), "native_stream_profile_bounds");
}

TEST(StreamProfileLayoutTest, ConsoleSelectionAndCheckpoint) {
    const std::vector<NativeDisplayTarget> one{ownedTarget(0, 1920, 1080)};
    const NativeCcdData ccd = CcdBuilder{}.foreign(1, 0, 0, 1024, 768).foreign(2, -1280, 0, 1280, 1024)
                                  .active(kVirtualAdapter, 0, 0, 1024, 0, 1920, 1080).data;
    const StreamProfileLayout profile = streamProfileLayoutSuppressingConsole(ccd, one, kConsole);
    ASSERT_EQ(profile.layout.paths.size(), 2u);
    EXPECT_EQ(ccdSourceMode(profile.layout, profile.layout.paths[0]).position.x, -2304);
    EXPECT_NO_THROW(validateProfileCheckpoint(profile));

    StreamProfileLayout moved = profile;
    moved.layout.modes[0].sourceMode.position.x -= 1;
    EXPECT_EQ(streamProfileLayoutErrorOf([&] { validateProfileCheckpoint(moved); }), "native_stream_profile_checkpoint_mismatch");
    StreamProfileLayout offOrigin = profile;
    offOrigin.layout = NativeCcdData::shiftedCopy(profile.layout, 10, 0);
    EXPECT_EQ(streamProfileLayoutErrorOf([&] { validateProfileCheckpoint(offOrigin); }), "native_stream_profile_invalid");

    NativeCcdData cloned = ccd;
    cloneOnto(cloned, 0, {0x1001, 0}, 9);
    EXPECT_EQ(streamProfileLayoutErrorOf([&] { streamProfileLayoutSuppressingConsole(cloned, one, kConsole); }),
              "native_stream_console_selection_invalid");
    const DisplayV2Console owned{kVirtualAdapter, kVirtualAdapter, 0, 0};
    EXPECT_EQ(streamProfileLayoutErrorOf([&] { streamProfileLayoutSuppressingConsole(ccd, one, owned); }),
              "native_stream_console_selection_invalid");
    const DisplayV2Console absent{{0x1001, 0}, {0x1001, 0}, 0, 4};
    EXPECT_EQ(streamProfileLayoutErrorOf([&] { streamProfileLayoutSuppressingConsole(ccd, one, absent); }),
              "native_stream_console_selection_invalid");
}

// Where a path's source sits, found by its target.
DisplayConfigPoint placeOf(const NativeCcdData& data, DisplayConfigLuid adapter, std::uint32_t target) {
    for (const DisplayConfigPath& p : data.paths)
        if (sameLuid(p.targetInfo.adapterId, adapter) && p.targetInfo.id == target && pathActive(p))
            return ccdSourceMode(data, p).position;
    throw std::logic_error("no such path");
}

// A physical monitor at the origin, the console (adapter 0x1001) right of it, then physical monitor
// 3, and owned output "0" right of everything.
struct ConsoleMachine {
    NativeDisplayTarget owned = ownedTarget(0, 1280, 720);
    NativeCcdData original = CcdBuilder{}
                                 .foreign(2, 0, 0, 1920, 1080)
                                 .foreign(1, 1920, 0, 1024, 768)
                                 .foreign(3, 2944, 0, 800, 600)
                                 .active(kVirtualAdapter, 0, 0, 3744, 0, 1280, 720)
                                 .data;
    StreamProfileLayout profile = streamProfileLayoutSuppressingConsole(original, std::span(&owned, 1), kConsole);

    // All paths while the stream runs: the layout, with the console's path inactive.
    NativeCcdData streaming() const {
        NativeCcdData all = profile.layout;
        all.paths.push_back(CcdBuilder{}.inactive({0x1001, 0}, 0, 0).data.paths[0]);
        return all;
    }
};

TEST(StreamProfileRestoreTest, ConsoleComesBackBetweenItsNeighbours) {
    const ConsoleMachine m;
    const NativeCcdData restored = restoredProfileTopology(m.profile, m.streaming(), std::span(&m.owned, 1));
    ASSERT_EQ(restored.paths.size(), 4u);
    EXPECT_TRUE(pathIsConsole(restored.paths[1], kConsole));
    EXPECT_EQ(placeOf(restored, {0x1002, 0}, 0).x, 0);
    EXPECT_EQ(placeOf(restored, {0x1001, 0}, 0).x, 1920);
    EXPECT_EQ(placeOf(restored, kVirtualAdapter, 0).x, 3744);
    // Restoring what is restored changes nothing.
    EXPECT_EQ(restoredProfileTopology(m.profile, restored, std::span(&m.owned, 1)), restored);
}

TEST(StreamProfileRestoreTest, RefusalsTable) {
    const ConsoleMachine m;
    struct Case {
        const char* name;
        std::function<NativeCcdData()> current;
        const char* error;
    } cases[] = {
        {"console gone from the snapshot",
         [&] { return m.profile.layout; }, "native_stream_console_unavailable"},
        {"console target not available",
         [&] {
             NativeCcdData all = m.streaming();
             all.paths.back().targetInfo.targetAvailable = 0;
             return all;
         },
         "native_stream_console_unavailable"},
        {"physical monitor unplugged",
         [&] {
             NativeCcdData all = m.streaming();
             std::erase_if(all.paths, [](const DisplayConfigPath& p) { return p.targetInfo.adapterId.LowPart == 0x1003; });
             return all;
         },
         "native_stream_profile_foreign_changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(streamProfileLayoutErrorOf([&] { restoredProfileTopology(m.profile, c.current(), std::span(&m.owned, 1)); }), c.error);
    }
}

// The user put the second owned monitor at the origin during the stream: the first is no longer
// the primary the restore shifts back from.
TEST(StreamProfileRestoreTest, AnOwnedMonitorMovedOffTheOriginIsRefused) {
    const std::vector<NativeDisplayTarget> owned{ownedTarget(0, 1280, 720), ownedTarget(1, 1280, 720)};
    const NativeCcdData original = CcdBuilder{}
                                       .foreign(2, 0, 0, 1920, 1080)
                                       .active(kVirtualAdapter, 0, 0, 1920, 0, 1280, 720)
                                       .active(kVirtualAdapter, 1, 1, 3200, 0, 1280, 720)
                                       .data;
    const StreamProfileLayout profile = streamProfileLayout(original, owned);
    const NativeCcdData swapped = CcdBuilder{}
                                      .foreign(2, -1920, 0, 1920, 1080)
                                      .active(kVirtualAdapter, 0, 0, 1280, 0, 1280, 720)
                                      .active(kVirtualAdapter, 1, 1, 0, 0, 1280, 720)
                                      .data;
    EXPECT_EQ(streamProfileLayoutErrorOf([&] { restoredProfileTopology(profile, swapped, owned); }), "native_stream_profile_primary_changed");
    EXPECT_EQ(streamProfileLayoutErrorOf([&] { restoredProfileTopology(profile, profile.layout, owned); }), "");
}

// Without a console to bring back, a physical primary and the owned monitor away from the origin:
// a second restore of the restored desktop must leave it as it is.
TEST(StreamProfileRestoreTest, RestoringARestoredDesktopWithoutConsoleChangesNothing) {
    const NativeDisplayTarget owned = ownedTarget(0, 1280, 720);
    const NativeCcdData original =
        CcdBuilder{}.foreign(2, 0, 0, 1920, 1080).active(kVirtualAdapter, 0, 0, 1920, 0, 1280, 720).data;
    const StreamProfileLayout profile = streamProfileLayout(original, std::span(&owned, 1));
    const NativeCcdData restored = restoredProfileTopology(profile, profile.layout, std::span(&owned, 1));
    EXPECT_EQ(placeOf(restored, kVirtualAdapter, 0).x, 1920);
    EXPECT_EQ(placeOf(restored, {0x1002, 0}, 0).x, 0);
    EXPECT_EQ(streamProfileLayoutErrorOf([&] { EXPECT_EQ(restoredProfileTopology(profile, restored, std::span(&owned, 1)), restored); }), "");
}

// The owned monitor grew during the stream and would cover the console when it comes back: with
// a physical primary it is placed against the block of the others, right of it first.
TEST(StreamProfileRestoreTest, GrownOwnedMonitorIsPlacedBesideTheOthers) {
    const NativeDisplayTarget owned = ownedTarget(0, 1280, 720);
    const NativeCcdData original = CcdBuilder{}
                                       .foreign(2, 0, 0, 1920, 1080)
                                       .active(kVirtualAdapter, 0, 0, 1920, 0, 1280, 720)
                                       .foreign(1, 3200, 0, 1024, 768)
                                       .data;
    const StreamProfileLayout profile = streamProfileLayoutSuppressingConsole(original, std::span(&owned, 1), kConsole);
    const NativeDisplayTarget grown = ownedTarget(0, 2560, 1440);
    NativeCcdData current =
        CcdBuilder{}.foreign(2, -1920, 0, 1920, 1080).active(kVirtualAdapter, 0, 0, 0, 0, 2560, 1440).inactive({0x1001, 0}, 0, 0).data;
    const NativeCcdData restored = restoredProfileTopology(profile, current, std::span(&grown, 1));
    EXPECT_EQ(placeOf(restored, kVirtualAdapter, 0).x, 4224);
    EXPECT_EQ(placeOf(restored, {0x1001, 0}, 0).x, 3200);
    EXPECT_EQ(placeOf(restored, {0x1002, 0}, 0).x, 0);

    // With the owned monitor as the original primary the overlap is refused as it stands.
    const NativeCcdData ownedFirst = CcdBuilder{}
                                         .active(kVirtualAdapter, 0, 0, 0, 0, 1280, 720)
                                         .foreign(1, 1280, 0, 1024, 768)
                                         .data;
    const StreamProfileLayout ownedProfile = streamProfileLayoutSuppressingConsole(ownedFirst, std::span(&owned, 1), kConsole);
    current = CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 2560, 1440).inactive({0x1001, 0}, 0, 0).data;
    EXPECT_EQ(streamProfileLayoutErrorOf([&] { restoredProfileTopology(ownedProfile, current, std::span(&grown, 1)); }),
              "native_stream_profile_invalid");
}

// The grown owned monitor would cover the console when it comes back. Monitors far out at each
// edge of the desktop close the fallback places one by one: right, then left, below and above.
TEST(StreamProfileRestoreTest, FallbackPlacesAreTriedRightLeftBelowAbove) {
    constexpr std::int32_t kMax = 2147483647;
    constexpr std::int32_t kMin = -2147483647 - 1;
    struct Far {
        std::uint32_t n;
        std::int32_t x, y;
    };
    // Each one closes one more place: its edge of the foreign block is too far for the owned
    // monitor (2560 x 1440, originally at 1920,0) to move past it.
    const Far far[] = {{3, kMax - 1024, 0}, {4, kMin + 2000, 0}, {5, 5000, kMax - 768}, {6, 5000, kMin + 100}};
    struct Case {
        const char* name;
        std::size_t farCount;
        std::optional<DisplayConfigPoint> placed;  // none: no place works
    };
    const Case cases[] = {
        {"right of the others", 0, DisplayConfigPoint{4224, 0}},
        {"left of them", 1, DisplayConfigPoint{-2560, 0}},
        {"below them", 2, DisplayConfigPoint{1920, 1080}},
        {"above them", 3, DisplayConfigPoint{1920, -1440}},
        {"nowhere", 4, std::nullopt},
    };
    const NativeDisplayTarget owned = ownedTarget(0, 1280, 720);
    const NativeDisplayTarget grown = ownedTarget(0, 2560, 1440);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CcdBuilder original;
        original.foreign(2, 0, 0, 1920, 1080).active(kVirtualAdapter, 0, 0, 1920, 0, 1280, 720).foreign(1, 3200, 0, 1024, 768);
        // While the stream runs the first owned monitor is the origin and the console is off.
        CcdBuilder current;
        current.foreign(2, -1920, 0, 1920, 1080).active(kVirtualAdapter, 0, 0, 0, 0, 2560, 1440);
        for (std::size_t i = 0; i < c.farCount; ++i) {
            original.foreign(far[i].n, far[i].x, far[i].y, 1024, 768);
            current.foreign(far[i].n, far[i].x - 1920, far[i].y, 1024, 768);
        }
        current.inactive({0x1001, 0}, 0, 0);
        const StreamProfileLayout profile =
            streamProfileLayoutSuppressingConsole(original.data, std::span(&owned, 1), kConsole);
        if (!c.placed) {
            EXPECT_EQ(streamProfileLayoutErrorOf([&] { restoredProfileTopology(profile, current.data, std::span(&grown, 1)); }),
                      "native_stream_profile_restore_layout_unavailable");
            continue;
        }
        const NativeCcdData restored = restoredProfileTopology(profile, current.data, std::span(&grown, 1));
        const DisplayConfigPoint at = placeOf(restored, kVirtualAdapter, 0);
        EXPECT_EQ(at.x, c.placed->x);
        EXPECT_EQ(at.y, c.placed->y);
        EXPECT_EQ(placeOf(restored, {0x1002, 0}, 0).x, 0) << "the original primary is back at the origin";
        EXPECT_EQ(placeOf(restored, {0x1001, 0}, 0).x, 3200);
    }
}

// The QEMU standard VGA console on adapter 0x1001, source 0, target 0.
NativeConsoleBinding consoleBinding() {
    NativeConsoleBinding b;
    b.machineUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    b.model = "std";
    b.adapter.adapterLuid = {0x1001, 0};
    b.adapter.interfacePath = u"\\\\?\\PCI#VEN_1234&DEV_1111&SUBSYS_11001AF4&REV_02#3&267A616A&0&10#{5B45201D-F2F2-4F3B-85BB-30FF1F953599}";
    b.adapter.instanceId = u"PCI\\VEN_1234&DEV_1111&SUBSYS_11001AF4&REV_02\\3&267A616A&0&10";
    b.adapter.enumerator = u"PCI";
    b.adapter.hardwareIds = {u"PCI\\VEN_1234&DEV_1111&SUBSYS_11001AF4&REV_02", u"PCI\\VEN_1234&DEV_1111&CC_0300"};
    b.adapter.classGuid = kDisplayClassGuid;
    b.adapter.present = b.adapter.started = true;
    b.sourceAdapter = b.targetAdapter = b.adapter.adapterLuid;
    return b;
}

TEST(StreamProfileLayoutTest, PlansKeepTheBoundConsoleOff) {
    const NativeDisplayTarget owned = ownedTarget(0, 1280, 720);
    const NativeCcdData streaming = CcdBuilder{}.foreign(2, -1920, 0, 1920, 1080)
                                        .active(kVirtualAdapter, 0, 0, 0, 0, 1280, 720).virtualCandidates(1).data;
    const NativeTopologyBaseline baseline = validateTopologyBaseline(streaming, std::span(&owned, 1), "0");
    const NativeTopologyPlan expected = planNativeTopology(baseline, streaming, std::span(&owned, 1), {});
    ASSERT_TRUE(canonicalStreamConsoleIdentity(consoleBinding()).has_value());

    // The console came back on, right of the owned monitor.
    const auto withConsole = [&](auto change) {
        NativeCcdData data = streaming;
        data.paths.insert(data.paths.begin() + 1, CcdBuilder{}.foreign(1, 1280, 0, 1024, 768).data.paths[0]);
        NativeCcdData consoleModes = CcdBuilder{}.foreign(1, 1280, 0, 1024, 768).data;
        data.paths[1].sourceInfo.modeInfoIdx = static_cast<std::uint32_t>(data.modes.size());
        data.paths[1].targetInfo.modeInfoIdx = static_cast<std::uint32_t>(data.modes.size() + 1);
        data.modes.insert(data.modes.end(), consoleModes.modes.begin(), consoleModes.modes.end());
        change(data);
        return data;
    };
    const auto plan = [&](const NativeCcdData& data, const NativeConsoleBinding& binding) {
        return planWithSuppressedConsole(baseline, data, std::span(&owned, 1), binding, {});
    };
    const auto tables = [](const NativeTopologyPlan& p) { return NativeCcdData{p.paths, p.modes}; };
    EXPECT_EQ(tables(plan(streaming, consoleBinding())), tables(expected));
    EXPECT_EQ(tables(plan(withConsole([](NativeCcdData&) {}), consoleBinding())), tables(expected));

    NativeConsoleBinding otherModel = consoleBinding();
    otherModel.model = "cirrus";
    struct Case {
        const char* name;
        NativeCcdData data;
        NativeConsoleBinding binding;
    } changed[] = {
        {"not a QEMU console", streaming, otherModel},
        {"console on another source", withConsole([](NativeCcdData& d) { d.paths[1].sourceInfo.id = 1; }), consoleBinding()},
        {"console monitor gone", withConsole([](NativeCcdData& d) { d.paths[1].targetInfo.targetAvailable = 0; }),
         consoleBinding()},
        {"console cloned", withConsole([](NativeCcdData& d) { d.paths.push_back(d.paths[1]); }), consoleBinding()},
    };
    for (const Case& c : changed) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(streamProfileLayoutErrorOf([&] { plan(c.data, c.binding); }), "native_stream_console_profile_changed");
    }
}

}  // namespace
}  // namespace host
