#include "stream/waits/signalling.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host {
namespace {

TEST(RelativeTimerUnits, AtLeastOneUnitOfOneHundredNanoseconds) {
    struct Case {
        std::int64_t ns;
        std::int64_t units;
    };
    const Case cases[] = {{50, 1}, {0, 1}, {-5000, 1}, {199, 1}, {200, 2}, {16'666'667, 166'666},
                          {INT64_MAX, INT64_MAX / 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ns));
        EXPECT_EQ(relativeTimerUnits(c.ns), c.units);
    }
}

TEST(SignalledFlag, OnlyTrueSignalsTheEvent) {
    int signals = 0;
    SignalledFlag flag([&] { ++signals; });
    flag.set(false);
    EXPECT_FALSE(flag.get());
    EXPECT_EQ(signals, 0);
    flag.set(true);
    EXPECT_TRUE(flag.get());
    EXPECT_EQ(signals, 1);
    flag.set(true);
    EXPECT_EQ(signals, 2);
    flag.set(false);
    EXPECT_FALSE(flag.get());
    EXPECT_EQ(signals, 2);

    SignalledFlag withoutEvent;
    withoutEvent.set(true);
    EXPECT_TRUE(withoutEvent.get());
}

}  // namespace
}  // namespace host
