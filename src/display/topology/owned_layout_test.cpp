#include "display/topology/owned_layout.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "display/topology/ccd/ccd_testing.h"
#include "display/topology/topology_baseline.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::kVirtualAdapter;
using testing::ownedTarget;

std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

const std::vector<NativeTrack> kTracks = {{"0", 2560, 1440, 100, 100, 1}, {"1", 1280, 720, 2660, 100, 1}};

// The owned output "0" holds the origin as the primary monitor; "1" sits to its right.
NativeTopologyBaseline ownedAtOrigin() {
    const NativeDisplayTarget targets[] = {ownedTarget(0, 1920, 1080), ownedTarget(1, 1280, 720)};
    return validateTopologyBaseline(CcdBuilder{}
                                        .active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080)
                                        .active(kVirtualAdapter, 1, 1, 1920, 0, 1280, 720)
                                        .data,
                                    targets, "1");
}

// A foreign monitor holds the origin; the owned outputs sit at (1920,0) and (3200,0).
NativeTopologyBaseline foreignAtOrigin() {
    const NativeDisplayTarget targets[] = {ownedTarget(0, 1280, 720), ownedTarget(1, 1280, 720)};
    return validateTopologyBaseline(CcdBuilder{}
                                        .foreign(0, 0, 0, 1920, 1080)
                                        .active(kVirtualAdapter, 0, 0, 1920, 0, 1280, 720)
                                        .active(kVirtualAdapter, 1, 1, 3200, 0, 1280, 720)
                                        .data,
                                    targets, "1");
}

TEST(OwnedLayout, TracksMoveAsOneBlockOntoTheAnchor) {
    const NativeOwnedLayout atOrigin = validateOwnedLayout(ownedAtOrigin(), kTracks);
    EXPECT_EQ(atOrigin.layout, (std::vector<NativeOutputPlacement>{{"0", 0, 0, true}, {"1", 2560, 0, false}}));
    ASSERT_EQ(atOrigin.targets.size(), 2u);
    EXPECT_EQ(atOrigin.targets[0].width, 2560u);
    EXPECT_EQ(atOrigin.targets[0].height, 1440u);
    EXPECT_EQ(atOrigin.targets[1].width, 1280u);
    EXPECT_EQ(atOrigin.targets[1].target, 1u);

    const NativeOwnedLayout besideForeign = validateOwnedLayout(foreignAtOrigin(), kTracks);
    EXPECT_EQ(besideForeign.layout,
              (std::vector<NativeOutputPlacement>{{"0", 1920, 0, false}, {"1", 4480, 0, false}}));
}

TEST(OwnedLayout, AnAnchorOffsetOntoAForeignMonitorTriesItsSides) {
    // At the anchor's offset track "1" would land on the foreign monitor; to its right it fits.
    const std::vector<NativeTrack> tracks = {{"0", 2560, 1440, 100, 100, 1}, {"1", 1280, 720, -1180, 100, 1}};
    const NativeOwnedLayout layout = validateOwnedLayout(foreignAtOrigin(), tracks);
    EXPECT_EQ(layout.layout, (std::vector<NativeOutputPlacement>{{"0", 3200, 0, false}, {"1", 1920, 0, false}}));
}

TEST(OwnedLayout, RefusesTracksThatCannotBeTheOwnedOutputs) {
    struct Case {
        const char* name;
        std::vector<NativeTrack> tracks;
    };
    const Case cases[] = {
        {"same id twice", {{"0", 1920, 1080, 0, 0, 1}, {"0", 1280, 720, 1920, 0, 1}}},
        {"odd width", {{"0", 321, 180, 0, 0, 1}, {"1", 1280, 720, 1920, 0, 1}}},
        {"overlapping", {{"0", 1920, 1080, 0, 0, 1}, {"1", 1280, 720, 1919, 0, 1}}},
        {"one track for two outputs", {{"0", 1920, 1080, 0, 0, 1}}},
        {"beyond 32 bits", {{"0", 1920, 1080, 2147483000, 0, 1}, {"1", 1280, 720, 0, 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { validateOwnedLayout(ownedAtOrigin(), c.tracks); }), "native_track_viewport_invalid");
    }
}

}  // namespace
}  // namespace host
