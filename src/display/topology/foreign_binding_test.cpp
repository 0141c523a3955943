#include "display/topology/foreign_binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace host {
namespace {

DisplayDevicePathText foreignBindingText(std::u16string_view value) {
    DisplayDevicePathText t{};
    std::copy(value.begin(), value.end(), t.begin());
    return t;
}

DisplayConfigPath foreignPath() {
    DisplayConfigPath p;
    p.sourceInfo.adapterId = {0x80000000u, -1};
    p.sourceInfo.id = 3;
    p.targetInfo.adapterId = {0x1234u, 0};
    p.targetInfo.id = 0x1103;
    p.flags = kPathActive;
    return p;
}

// DisplayConfigGetDeviceInfo's answers by adapter, and for the one target; a missing entry fails.
struct Names {
    std::map<std::uint32_t, DisplayDevicePathText> adapters{
        {0x80000000u, foreignBindingText(u"\\\\?\\PCI#VEN_10DE&DEV_2484#4&1#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}")},
        {0x1234u, foreignBindingText(u"\\\\?\\PCI#VEN_8086&DEV_4680#3&2#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}")}};
    std::optional<DisplayTargetDeviceName> target =
        DisplayTargetDeviceName{foreignBindingText(u"\\\\?\\DISPLAY#DEL40F4#5&1#UID4353#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}"), 2};
    DisplayDeviceNameAccess access() const {
        DisplayDeviceNameAccess a;
        a.adapterName = [this](DisplayConfigLuid luid) -> std::optional<DisplayDevicePathText> {
            const auto it = adapters.find(luid.LowPart);
            if (it == adapters.end()) return std::nullopt;
            return it->second;
        };
        a.targetName = [this](DisplayConfigLuid, std::uint32_t) { return target; };
        return a;
    }
};

TEST(ForeignBinding, DescribesAPathByItsDevicePaths) {
    struct Case {
        const char* name;
        std::function<void(Names&)> change;
        bool complete;
        bool texts;  // the texts are kept
    };
    const Case cases[] = {
        {"all three names", [](Names&) {}, true, true},
        {"a monitor without a device path", [](Names& n) { n.target->monitorDevicePath = {}; }, false, true},
        {"the target name request fails", [](Names& n) { n.target.reset(); }, false, true},
        {"the source adapter request fails", [](Names& n) { n.adapters.erase(0x80000000u); }, false, true},
        {"an adapter path without its NUL", [](Names& n) { n.adapters[0x1234u].fill(u'A'); }, false, false},
        {"a monitor path that is not UTF-16", [](Names& n) { n.target->monitorDevicePath[5] = 0xD800; }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Names names;
        c.change(names);
        const NativeForeignBinding b = describeForeignPath(foreignPath(), names.access());
        EXPECT_EQ(b.complete, c.complete);
        // The identity always comes from the path, the high parts signed.
        EXPECT_EQ(b.sourceAdapterLow, 0x80000000u);
        EXPECT_EQ(b.sourceAdapterHigh, -1);
        EXPECT_EQ(b.targetAdapterLow, 0x1234u);
        EXPECT_EQ(b.source, 3u);
        EXPECT_EQ(b.target, 0x1103u);
        if (!c.texts) {
            EXPECT_EQ(b.sourcePath, "");
            EXPECT_EQ(b.targetPath, "");
            EXPECT_EQ(b.monitorPath, "");
        }
        if (c.complete) {
            EXPECT_EQ(b.sourcePath, "\\\\?\\PCI#VEN_10DE&DEV_2484#4&1#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}");
            EXPECT_EQ(b.targetPath, "\\\\?\\PCI#VEN_8086&DEV_4680#3&2#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}");
            EXPECT_EQ(b.monitorPath, "\\\\?\\DISPLAY#DEL40F4#5&1#UID4353#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}");
            EXPECT_EQ(b.connector, 2u);
        }
        // An incomplete binding equals nothing, not even a fresh binding of the same path.
        EXPECT_EQ(b == describeForeignPath(foreignPath(), names.access()), c.complete);
    }
}

TEST(ForeignBinding, CompleteBindingsCompareEveryMember) {
    const Names names;
    const NativeForeignBinding base = describeForeignPath(foreignPath(), names.access());
    ASSERT_TRUE(base.complete);
    const std::function<void(NativeForeignBinding&)> changes[] = {
        [](NativeForeignBinding& b) { b.sourceAdapterHigh = 0; },
        [](NativeForeignBinding& b) { b.targetAdapterLow += 1; },
        [](NativeForeignBinding& b) { b.target = 0; },
        [](NativeForeignBinding& b) { b.connector = 0; },
        [](NativeForeignBinding& b) { b.monitorPath += "x"; },
        [](NativeForeignBinding& b) { b.complete = false; },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(i);
        NativeForeignBinding other = base;
        changes[i](other);
        EXPECT_FALSE(other == base);
        EXPECT_FALSE(base == other);
    }
}

}  // namespace
}  // namespace host
