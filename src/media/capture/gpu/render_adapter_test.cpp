// The render adapter pick's table as this build fills it, and the pick over a scripted list.
#include "media/capture/gpu/render_adapter.h"

#include <gtest/gtest.h>

#include "foundation/platform/filled_table_testing.h"

namespace host {
namespace {

TEST(RenderAdapterTable, ThisBuildBindsTheListAndTheProbe) {
    const RenderAdapterAccess table = platformRenderAdapterAccess();
    testing::expectTableFilled("platformRenderAdapterAccess",
                               {ZORVANE_MEMBER(table, listAdapters), ZORVANE_MEMBER(table, probe)}, {}, sizeof(table));
}

TEST(RenderAdapterTable, ThePickIsTheFirstConfirmedEncoderVendor) {
    const std::vector<gpu::Adapter> list = {{0x0000000100000a00ull, 0x1AF4, 0x1050, "virtio"},
                                            {0x0000000000000b00ull, gpu::kVendorIntel, 0x9bc4, "Intel"},
                                            {0x0000000000000c00ull, gpu::kVendorNvidia, 0x2204, "NVIDIA"}};
    struct Case {
        const char* name;
        std::uint64_t confirmed;  // the one adapter a device can be made on; 0: none
        std::optional<std::uint64_t> pick;
    };
    const Case cases[] = {
        {"the first encoder vendor confirms", 0xb00, 0xb00},
        {"only the second one confirms", 0xc00, 0xc00},
        {"a non-encoder vendor is never asked", 0x0000000100000a00ull, std::nullopt},
        {"none confirms", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderAdapterAccess access;
        access.listAdapters = [&list] { return list; };
        access.probe = [&c](const gpu::Adapter& a) -> std::optional<std::uint64_t> {
            if (a.luid == c.confirmed) return a.luid;
            return std::nullopt;
        };
        EXPECT_EQ(preferredRenderAdapter(access), c.pick);
    }
    EXPECT_FALSE(preferredRenderAdapter(RenderAdapterAccess{})) << "no list, no pick";
}

}  // namespace
}  // namespace host
