#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "display/topology/ccd_snapshot.h"
#include "display/topology/ccd_testing.h"
#include "display/topology/console_profile/stream_profile_layout.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::kVirtualAdapter;
using testing::ownedTarget;

std::string errorOf(const std::function<void()>& f) {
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
        EXPECT_EQ(errorOf([&] { validateStreamProfileTopology(c.ccd, c.targets); }), c.error);
    }
    // The owned source cloned onto a physical monitor.
    NativeCcdData clone = CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).data;
    cloneOnto(clone, 0, {0x1001, 0}, 0);
    EXPECT_EQ(errorOf([&] { validateStreamProfileTopology(clone, one); }), "native_stream_profile_invalid");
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
    EXPECT_EQ(errorOf([&] { NativeCcdData::shiftedCopy(ccd, 4294967296, 0); }), "native_stream_profile_bounds");
    EXPECT_EQ(errorOf([&] { NativeCcdData::shiftedCopy(ccd, 2147483647, 0); }), "native_stream_profile_bounds");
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
    EXPECT_EQ(errorOf([&] { validateProfileCheckpoint(moved); }), "native_stream_profile_checkpoint_mismatch");
    StreamProfileLayout offOrigin = profile;
    offOrigin.layout = NativeCcdData::shiftedCopy(profile.layout, 10, 0);
    EXPECT_EQ(errorOf([&] { validateProfileCheckpoint(offOrigin); }), "native_stream_profile_invalid");

    NativeCcdData cloned = ccd;
    cloneOnto(cloned, 0, {0x1001, 0}, 9);
    EXPECT_EQ(errorOf([&] { streamProfileLayoutSuppressingConsole(cloned, one, kConsole); }),
              "native_stream_console_selection_invalid");
    const DisplayV2Console owned{kVirtualAdapter, kVirtualAdapter, 0, 0};
    EXPECT_EQ(errorOf([&] { streamProfileLayoutSuppressingConsole(ccd, one, owned); }),
              "native_stream_console_selection_invalid");
    const DisplayV2Console absent{{0x1001, 0}, {0x1001, 0}, 0, 4};
    EXPECT_EQ(errorOf([&] { streamProfileLayoutSuppressingConsole(ccd, one, absent); }),
              "native_stream_console_selection_invalid");
}

}  // namespace
}  // namespace host
