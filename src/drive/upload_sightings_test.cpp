#include "drive/upload_sightings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host::drive {
namespace {

// One temporary listed again and again: it is a leftover only once it has stood unchanged (size
// and modification time) for the age by the clock given, and any change, or a clock that went
// back, starts its time again. The client's own times only ever count as "changed or not".
TEST(UploadSightings, ALeftoverIsOneSeenUnchangedForTheAge) {
    struct Sight {
        std::uint64_t size;
        std::int64_t modified;
        std::int64_t nowMs;
        bool leftover;
    };
    struct Case {
        const char* name;
        std::vector<Sight> sights;
    };
    const std::int64_t age = kUploadLeftoverAgeMs;
    const std::int64_t behind = -200000;       // a client clock 200 s behind
    const std::int64_t ahead = 3600000000000;  // a client clock far ahead
    const Case cases[] = {
        {"first sighting", {{5, 0, 0, false}}},
        {"unchanged for the age", {{5, 0, 0, false}, {5, 0, age - 1, false}, {5, 0, age, true}, {5, 0, age + 1, true}}},
        {"stamped in the future", {{5, ahead, 0, false}, {5, ahead, age, true}}},
        {"stamped long ago but fresh here", {{5, behind, 0, false}, {5, behind, 1, false}}},
        {"grows", {{5, behind, 0, false}, {9, behind, age, false}, {9, behind, 2 * age - 1, false}, {9, behind, 2 * age, true}}},
        {"touched", {{5, 1, 0, false}, {5, 2, age, false}, {5, 2, 2 * age, true}}},
        {"the clock went back", {{5, 0, age, false}, {5, 0, 0, false}, {5, 0, age, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UploadSightings sightings;
        for (std::size_t i = 0; i < c.sights.size(); ++i) {
            SCOPED_TRACE(i);
            const Sight& s = c.sights[i];
            EXPECT_EQ(sightings.leftover("s1/dir/t", s.size, s.modified, s.nowMs), s.leftover);
        }
    }
}

TEST(UploadSightings, KeysAreApartAndForgettingOrTheBoundStartsTheTimeAgain) {
    UploadSightings sightings;
    const std::int64_t age = kUploadLeftoverAgeMs;
    EXPECT_FALSE(sightings.leftover("s1/t", 1, 0, 0));
    EXPECT_FALSE(sightings.leftover("s2/t", 1, 0, age)) << "another share's temporary of that name";
    EXPECT_TRUE(sightings.leftover("s1/t", 1, 0, age));
    sightings.forget("s1/t");
    EXPECT_FALSE(sightings.leftover("s1/t", 1, 0, age));
    EXPECT_TRUE(sightings.leftover("s1/t", 1, 0, 2 * age));
    for (std::size_t i = sightings.size(); i < kUploadSightingsMax; ++i)
        sightings.leftover("s3/t" + std::to_string(i), 1, 0, 2 * age);
    EXPECT_EQ(sightings.size(), kUploadSightingsMax);
    EXPECT_FALSE(sightings.leftover("s4/t", 1, 0, 2 * age)) << "past the bound all are forgotten";
    EXPECT_EQ(sightings.size(), 1u);
    EXPECT_FALSE(sightings.leftover("s1/t", 1, 0, 3 * age));
}

}  // namespace
}  // namespace host::drive
