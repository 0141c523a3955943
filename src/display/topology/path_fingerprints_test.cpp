#include "display/topology/path_fingerprints.h"

#include <gtest/gtest.h>

#include "display/topology/ccd/ccd_testing.h"

namespace host {
namespace {

using testing::CcdBuilder;

TEST(PathFingerprint, ValuesKeepTheirSignedness) {
    NativeCcdData d = CcdBuilder{}.foreign(0, -1920, 0, 1920, 1080).data;
    d.paths[0].sourceInfo.adapterId.LowPart = 0x80000000u;
    d.modes[0].adapterId.LowPart = 0x80000000u;
    PathFingerprint plain = ccdPathFingerprint(d, d.paths[0]);
    ASSERT_EQ(plain.size(), 31u);
    EXPECT_EQ(plain[1], 2147483648);  // value 2
    EXPECT_EQ(plain[17], -1920);      // value 18
    EXPECT_EQ(plain[30], 0);          // value 31: no desktop image

    DisplayConfigMode image;
    image.infoType = kModeDesktopImage;
    image.adapterId = {0x80000000u, 0};
    d.modes.push_back(image);
    d.paths[0].flags |= kPathVirtualMode;
    d.paths[0].sourceInfo.modeInfoIdx = (0u << 16) | 0xFFFF;
    d.paths[0].targetInfo.modeInfoIdx = (1u << 16) | 2;
    const PathFingerprint withImage = ccdPathFingerprint(d, d.paths[0]);
    ASSERT_EQ(withImage.size(), 44u);
    EXPECT_EQ(withImage[30], 1);
    EXPECT_EQ(withImage[32], -2147483648LL);  // value 33

    d.modes[2].infoType = kModeTarget;
    EXPECT_THROW(ccdPathFingerprint(d, d.paths[0]), std::runtime_error);
}

TEST(PathFingerprint, OrderMattersForListsButNotForSets) {
    const NativeCcdData a = CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).foreign(1, 1920, 0, 1280, 1024).data;
    const NativeCcdData b = CcdBuilder{}.foreign(1, 1920, 0, 1280, 1024).foreign(0, 0, 0, 1920, 1080).data;
    EXPECT_NE(pathFingerprints(a, {}), pathFingerprints(b, {}));
    EXPECT_TRUE(sameFingerprintSet(pathFingerprints(a, {}), pathFingerprints(b, {})));
}

TEST(PathFingerprint, ResizeReconciliationAcceptsOnlyMonitorsPastTheEdge) {
    // Owned "0" at (0,0) 1920 wide grows to 2120; a foreign monitor at exactly 1920 moves by 200.
    NativeTopologyBaseline baseline;
    baseline.targets = {testing::ownedTarget(0, 1920, 1080)};
    baseline.layout = {NativeOutputPlacement{"0", 0, 0, true}};
    baseline.replacedMonitor = "0";
    const NativeDisplayTarget grown = testing::ownedTarget(0, 2120, 1080);
    struct Case {
        std::int32_t x0;
        bool accepted;
    };
    for (const Case c : {Case{1920, true}, Case{1919, false}}) {
        SCOPED_TRACE(c.x0);
        const NativeCcdData f0 = CcdBuilder{}.foreign(0, c.x0, 0, 1280, 1024).data;
        const NativeCcdData f1 = CcdBuilder{}.foreign(0, c.x0 + 200, 0, 1280, 1024).data;
        const auto r = foreignTopologyAfterResize(baseline, f0, f1, std::span(&grown, 1));
        EXPECT_EQ(r.has_value(), c.accepted);
    }
}

}  // namespace
}  // namespace host
