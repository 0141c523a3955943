#include "transport/linux/loopback_broker_testing.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "foundation/platform/linux/owned_child_testing.h"

namespace host {
namespace {

// A broker of a test killed with SIGKILL, whose destructor never runs, ends with that test (it
// would serve for three minutes, holding the test's standard error).
TEST(LoopbackBrokerTool, EndsWithTheTestThatStartedIt) {
    testing::expectEndsWithKilledOwner([](const std::vector<std::string>&, const std::string& pidFile) {
        const testing::LoopbackBroker broker{"test_broker_channel.py", {"--stdin", "--lifetime", "180"}};
        ASSERT_NE(broker.port(), 0);
        std::ofstream(pidFile + ".part") << broker.pid();
        ::rename((pidFile + ".part").c_str(), pidFile.c_str());
        for (;;) ::pause();
    });
}

}  // namespace
}  // namespace host
