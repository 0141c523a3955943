// The spooler peer check on a machine where the spooler ends and another process takes its id:
// through the one-connection question (Linux) and through the connection table (Windows), the
// process with the ended spooler's id is refused while the id is still kept, and the spooler's
// next process prints. Also in the Windows build: the table's path, and the spooler process
// check it falls back to, are the Windows ones there.
#include "print/print_job_capture.h"

#include <gtest/gtest.h>

#include "foundation/loopback/peer_check_testing.h"

namespace host {
namespace {

// Far above the ids either system gives out, so that no real process is taken for them.
constexpr std::uint32_t kSpooler = 4000000;
constexpr std::uint32_t kRestarted = 4000100;
constexpr std::uint32_t kNeighbour = 4000200;

TEST(SpoolerPeerCheck, TheProcessThatTookTheSpoolersIdIsRefused) {
    for (const bool peerQuestion : {true, false}) {
        SCOPED_TRACE(peerQuestion ? "one-connection question" : "connection table");
        testing::FakeProcessTable machine;
        machine.start(kSpooler);
        machine.start(kNeighbour);
        std::uint32_t answer = kSpooler;
        const LoopbackSocketAccess table = machine.access(peerQuestion);
        const auto allowed = spoolerPeerCheck(table, [&answer] { return answer; });
        EXPECT_TRUE(allowed(machine.connect(kSpooler), nullptr));
        EXPECT_FALSE(allowed(machine.connect(kNeighbour), nullptr));

        machine.end(kSpooler);
        answer = 0;
        machine.start(kSpooler);  // another user's process, with the ended spooler's id
        EXPECT_FALSE(allowed(machine.connect(kSpooler), nullptr));

        machine.end(kSpooler);
        machine.start(kRestarted);
        answer = kRestarted;
        const auto next = spoolerPeerCheck(table, [&answer] { return answer; });
        EXPECT_TRUE(next(machine.connect(kRestarted), nullptr));
    }
}

}  // namespace
}  // namespace host
