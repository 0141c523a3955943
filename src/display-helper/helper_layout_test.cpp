#include <gtest/gtest.h>

#include <map>

#include "display-helper/helper_layout.h"
#include "display-helper/helper_system_testing.h"

namespace display_helper {
namespace {

TEST(DisplayHelperLayout, PlacesTheOwnedDisplaysRightOfEverything) {
    struct Case {
        const char* name;
        std::vector<AttachedDisplay> attached;
        std::vector<std::u16string> sources;
        std::string error;
        std::int32_t firstLeft = 0, secondLeft = 0, top = 0;
        bool firstPrimary = false;
    };
    const std::vector<std::u16string> owned = {u"\\\\.\\DISPLAY2", u"\\\\.\\DISPLAY3"};
    const Case cases[] = {
        {"2560 x 1440 primary", {{u"\\\\.\\DISPLAY1", 0, 0, 2560, 1440, true, 60}}, owned, "", 2560, 4480, 0},
        {"second display on the left",
         {{u"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true, 60}, {u"\\\\.\\DISPLAY4", -1280, 0, 1280, 1024, false, 60}},
         owned, "", 1920, 3840, 0},
        {"second display below and wider",
         {{u"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true, 60}, {u"\\\\.\\DISPLAY4", 0, 1080, 2560, 1440, false, 60}},
         owned, "", 2560, 4480, 0},
        {"top of the primary", {{u"\\\\.\\DISPLAY1", -1280, 100, 2560, 1440, true, 75}}, owned, "", 1280, 3200, 100},
        {"owned displays already attached are not existing ones",
         {{u"\\\\.\\DISPLAY2", 5000, 0, 1920, 1080, false, 60}, {u"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true, 60}},
         owned, "", 1920, 3840, 0},
        {"nothing else attached", {}, owned, "", 0, 1920, 0, true},
        {"existing displays left of zero only", {{u"\\\\.\\DISPLAY1", -1920, 0, 1920, 1080, true, 60}}, owned, "", 0,
         1920, 0},
        {"no primary", {{u"\\\\.\\DISPLAY1", 0, 0, 2560, 1440, false, 60}}, owned, "existing_primary_display_unavailable"},
        {"one source", {}, {u"\\\\.\\DISPLAY2"}, "virtual_display_count_not_two"},
        {"same source twice", {}, {u"\\\\.\\DISPLAY2", u"\\\\.\\DISPLAY2"}, "virtual_display_count_not_two"},
        {"right edge beyond 32 bits",
         {{u"\\\\.\\DISPLAY1", 2147483647 - 2000, 0, 1920, 1080, true, 60}}, owned, "display_layout_out_of_range"},
        {"top beyond 32 bits", {{u"\\\\.\\DISPLAY1", 0, 2147482568, 1920, 1080, true, 60}}, owned,
         "display_layout_out_of_range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const auto plan = planVirtualLayout(c.attached, c.sources);
            ASSERT_EQ(c.error, "");
            ASSERT_EQ(plan.size(), 2u);
            EXPECT_EQ(plan[0], (AttachedDisplay{c.sources[0], c.firstLeft, c.top, 1920, 1080, c.firstPrimary, 60}));
            EXPECT_EQ(plan[1], (AttachedDisplay{c.sources[1], c.secondLeft, c.top, 1920, 1080, false, 60}));
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(DisplayHelperLayout, AncestryWalkIsBounded) {
    const std::map<std::uint32_t, std::uint32_t> tree = {{11, 10}, {10, 1}, {21, 20}, {20, 1}, {1, 1}};
    const auto parentIn = [&](std::uint32_t n) -> std::optional<std::uint32_t> {
        const auto found = tree.find(n);
        if (found == tree.end()) return std::nullopt;
        return found->second;
    };
    struct Case {
        const char* name;
        std::uint32_t node, ancestor;
        std::function<std::optional<std::uint32_t>(std::uint32_t)> parent;
        bool expected;
    };
    const Case cases[] = {
        {"child", 11, 10, parentIn, true},
        {"grandchild", 11, 1, parentIn, true},
        {"other branch", 21, 10, parentIn, false},
        {"not its own descendant", 10, 10, parentIn, false},
        {"root is its own parent", 1, 5, parentIn, false},
        {"failed lookup", 99, 1, parentIn, false},
        {"two-node loop", 1, 3, [](std::uint32_t n) -> std::optional<std::uint32_t> { return n == 1 ? 2u : 1u; }, false},
        {"endless chain past 16 steps", 1, 100, [](std::uint32_t n) -> std::optional<std::uint32_t> { return n + 1; },
         false},
        {"endless chain at the 16th step", 1, 17, [](std::uint32_t n) -> std::optional<std::uint32_t> { return n + 1; },
         true},
        {"endless chain at the 17th step", 1, 18, [](std::uint32_t n) -> std::optional<std::uint32_t> { return n + 1; },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isDescendantDevNode(c.node, c.ancestor, c.parent), c.expected);
    }
}

TEST(DisplayHelperLayout, PlanSelfTest) {
    FakeMachine m;
    EXPECT_EQ(runPlanTests(m.system()),
              "{\"layoutTestsPassed\":true,\"ownershipTestsPassed\":true,\"diagnosticTestsPassed\":true,"
              "\"operatingSystemChanged\":false,\"virtualDisplayRuntimeTest\":false}\n");
    // On a machine whose owned package folder holds a pending journal, row 11 reports it.
    m.setValue(kOwnerKey, u"PackagePath", u"C:\\pkg");
    m.files.insert(u"C:\\pkg\\zorvane-viewport-pending.txt");
    try {
        runPlanTests(m.system());
        ADD_FAILURE() << "passed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "problem_status_test_failed");
    }
}

}  // namespace
}  // namespace display_helper
