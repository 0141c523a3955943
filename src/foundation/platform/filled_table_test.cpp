// The table guard itself: each way a table can hide an empty operation makes it fail.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>

#include "foundation/platform/filled_table_testing.h"

namespace host {
namespace {

using testing::expectTableFilled;

// Two members of one type without padding between them, so a member missing from a list shows up
// as a gap the size of a whole std::function.
struct TwoOperations {
    std::function<int()> first;
    std::function<int()> second;
};

TwoOperations bothFilled() { return {[] { return 1; }, [] { return 2; }}; }
// The braces for the second member make an empty std::function, which converts to false.
TwoOperations secondEmpty() { return {[] { return 1; }, {}}; }

// A table that holds another, as a platform table holds its pipe or bind operations.
struct Holder {
    TwoOperations inner;
    std::function<int()> own;
};

Holder holderFilled() { return {bothFilled(), [] { return 3; }}; }

TEST(FilledTableGuard, PassesAFullTableAndAReasonedEmptyMember) {
    const TwoOperations full = bothFilled();
    expectTableFilled("bothFilled", {ZORVANE_MEMBER(full, first), ZORVANE_MEMBER(full, second)}, {}, sizeof(full));
    const TwoOperations half = secondEmpty();
    // The empty second member passes only because the list of exceptions names it with a reason
    // that isn't blank.
    expectTableFilled("secondEmpty", {ZORVANE_MEMBER(half, first), ZORVANE_MEMBER(half, second)},
                      {{"second", "the caller falls back to its own"}}, sizeof(half));
}

TEST(FilledTableGuard, FailsOnAnEmptyMemberWithoutAReason) {
    const TwoOperations half = secondEmpty();
    // EXPECT_NONFATAL_FAILURE wants exactly one failure containing the text, so these cases also
    // prove that one mistake isn't reported twice.
    EXPECT_NONFATAL_FAILURE(
        expectTableFilled("secondEmpty", {ZORVANE_MEMBER(half, first), ZORVANE_MEMBER(half, second)}, {}, sizeof(half)),
        "secondEmpty leaves second empty");
}

TEST(FilledTableGuard, FailsOnAStaleOrBlankReason) {
    const TwoOperations full = bothFilled();
    EXPECT_NONFATAL_FAILURE(expectTableFilled("bothFilled", {ZORVANE_MEMBER(full, first), ZORVANE_MEMBER(full, second)},
                                              {{"second", "empty once"}}, sizeof(full)),
                            "now fills second");
    // Both members are filled and listed, so the unknown name alone causes the failure.
    EXPECT_NONFATAL_FAILURE(expectTableFilled("bothFilled", {ZORVANE_MEMBER(full, first), ZORVANE_MEMBER(full, second)},
                                              {{"third", "no such member"}}, sizeof(full)),
                            "third is named empty on purpose but is no listed member");
    const TwoOperations half = secondEmpty();
    // The blank reason still excuses the empty member from the filled check, which leaves one
    // failure, about the reason.
    EXPECT_NONFATAL_FAILURE(expectTableFilled("secondEmpty", {ZORVANE_MEMBER(half, first), ZORVANE_MEMBER(half, second)},
                                              {{"second", ""}}, sizeof(half)),
                            "without a reason");
}

TEST(FilledTableGuard, FailsOnAMemberLeftOutOfTheList) {
    const TwoOperations half = secondEmpty();
    // The second member is empty as well, but an unlisted member can't be tested for that. What
    // gives it away is the table's size: the bytes after first, up to sizeof(half), are at least a
    // pointer's worth.
    EXPECT_NONFATAL_FAILURE(expectTableFilled("secondEmpty", {ZORVANE_MEMBER(half, first)}, {}, sizeof(half)),
                            "after first are no listed member");
}

TEST(FilledTableGuard, ChecksATableHeldInsideWhole) {
    const Holder full = holderFilled();
    // The held table is listed both as a field, which covers its bytes in the holder, and part by
    // part, which checks its operations. The two don't count as an overlap because parts are
    // compared only with parts of the same holder.
    expectTableFilled("holderFilled",
                      {ZORVANE_FIELD(full, inner), ZORVANE_PART(full, inner.first), ZORVANE_PART(full, inner.second),
                       ZORVANE_MEMBER(full, own)},
                      {}, sizeof(full));
    Holder half = holderFilled();
    // Only the part is emptied; the entry for inner itself still passes, so the single failure
    // names inner.second.
    half.inner.second = {};
    EXPECT_NONFATAL_FAILURE(
        expectTableFilled("half", {ZORVANE_FIELD(half, inner), ZORVANE_PART(half, inner.first),
                                   ZORVANE_PART(half, inner.second), ZORVANE_MEMBER(half, own)},
                          {}, sizeof(half)),
        "half leaves inner.second empty");
    // A member the held table gained and its holder's list lacks; also without the table's size.
    EXPECT_NONFATAL_FAILURE(
        expectTableFilled("holderFilled", {ZORVANE_FIELD(full, inner), ZORVANE_PART(full, inner.first),
                                           ZORVANE_MEMBER(full, own)}),
        "of inner after inner.first are no listed member");
    // Parts without their holder: nothing would tell how big the held table is.
    EXPECT_NONFATAL_FAILURE(
        expectTableFilled("holderFilled", {ZORVANE_PART(full, inner.first), ZORVANE_PART(full, inner.second),
                                           ZORVANE_MEMBER(full, own)}),
        "lists members of inner but not inner itself");
}

}  // namespace
}  // namespace host
