// The relative timer against a real timerfd.
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "stream/waits/signalling.h"

namespace host {
namespace {

TEST(RelativeTimerLinux, ArmsOnceWithoutPeriod) {
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* timer = reinterpret_cast<void*>(static_cast<std::intptr_t>(fd));
    ASSERT_TRUE(armRelativeTimer(timer, 50));  // one unit: 100 ns
    itimerspec armed{};
    ASSERT_EQ(timerfd_gettime(fd, &armed), 0);
    EXPECT_EQ(armed.it_interval.tv_sec, 0);
    EXPECT_EQ(armed.it_interval.tv_nsec, 0);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    std::uint64_t expirations = 0;
    ASSERT_EQ(read(fd, &expirations, sizeof expirations), static_cast<ssize_t>(sizeof expirations));
    EXPECT_EQ(expirations, 1u);

    ASSERT_TRUE(armRelativeTimer(timer, 3'000'000'000));
    ASSERT_EQ(timerfd_gettime(fd, &armed), 0);
    EXPECT_GE(armed.it_value.tv_sec, 2);  // relative to now, not an absolute clock time
    EXPECT_LE(armed.it_value.tv_sec, 3);
    close(fd);
    EXPECT_FALSE(armRelativeTimer(reinterpret_cast<void*>(std::intptr_t{-1}), 1000));  // no timer: refused
}

}  // namespace
}  // namespace host
