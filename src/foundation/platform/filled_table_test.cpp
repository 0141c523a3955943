// The table guard itself: each way a table can hide an empty operation makes it fail.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>

#include "foundation/platform/filled_table_testing.h"

namespace host {
namespace {

using testing::expectTableFilled;

struct TwoOperations {
    std::function<int()> first;
    std::function<int()> second;
};

TwoOperations bothFilled() { return {[] { return 1; }, [] { return 2; }}; }
TwoOperations secondEmpty() { return {[] { return 1; }, {}}; }

TEST(FilledTableGuard, PassesAFullTableAndAReasonedEmptyMember) {
    const TwoOperations full = bothFilled();
    expectTableFilled("bothFilled", {ZORVANE_MEMBER(full, first), ZORVANE_MEMBER(full, second)}, {}, sizeof(full));
    const TwoOperations half = secondEmpty();
    expectTableFilled("secondEmpty", {ZORVANE_MEMBER(half, first), ZORVANE_MEMBER(half, second)},
                      {{"second", "the caller falls back to its own"}}, sizeof(half));
}

TEST(FilledTableGuard, FailsOnAnEmptyMemberWithoutAReason) {
    const TwoOperations half = secondEmpty();
    EXPECT_NONFATAL_FAILURE(
        expectTableFilled("secondEmpty", {ZORVANE_MEMBER(half, first), ZORVANE_MEMBER(half, second)}, {}, sizeof(half)),
        "secondEmpty leaves second empty");
}

TEST(FilledTableGuard, FailsOnAStaleOrBlankReason) {
    const TwoOperations full = bothFilled();
    EXPECT_NONFATAL_FAILURE(expectTableFilled("bothFilled", {ZORVANE_MEMBER(full, first), ZORVANE_MEMBER(full, second)},
                                              {{"second", "empty once"}}, sizeof(full)),
                            "now fills second");
    EXPECT_NONFATAL_FAILURE(expectTableFilled("bothFilled", {ZORVANE_MEMBER(full, first), ZORVANE_MEMBER(full, second)},
                                              {{"third", "no such member"}}, sizeof(full)),
                            "third is named empty on purpose but is no listed member");
    const TwoOperations half = secondEmpty();
    EXPECT_NONFATAL_FAILURE(expectTableFilled("secondEmpty", {ZORVANE_MEMBER(half, first), ZORVANE_MEMBER(half, second)},
                                              {{"second", ""}}, sizeof(half)),
                            "without a reason");
}

TEST(FilledTableGuard, FailsOnAMemberLeftOutOfTheList) {
    const TwoOperations half = secondEmpty();
    EXPECT_NONFATAL_FAILURE(expectTableFilled("secondEmpty", {ZORVANE_MEMBER(half, first)}, {}, sizeof(half)),
                            "list each member");
}

}  // namespace
}  // namespace host
