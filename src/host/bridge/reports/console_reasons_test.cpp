#include "host/bridge/reports/console_reasons.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(ConsoleReasons, UnknownCodesBecomeWorkerFailed) {
    EXPECT_EQ(knownConsoleReason("native_provider_required"), "native_provider_required");
    EXPECT_EQ(knownConsoleReason("administrator_required"), "administrator_required");
    EXPECT_EQ(knownConsoleReason("rdp_session_disconnected"), "rdp_session_disconnected");
    EXPECT_EQ(knownConsoleReason(""), "worker_failed");
    EXPECT_EQ(knownConsoleReason("console_ready"), "worker_failed");
    EXPECT_EQ(knownConsoleReason("Console_Busy"), "worker_failed");
}

}  // namespace
}  // namespace host
