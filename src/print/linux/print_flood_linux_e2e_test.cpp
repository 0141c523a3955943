// A neighbour's connect flood against the print listener: the spooler's jobs (this process
// stands for the simulated spooler) are still taken in time while another user's process
// connects and closes in a loop, and after it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "foundation/loopback/linux/loopback_flood_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "print/print_job_capture.h"

namespace host {
namespace {

class PrintFloodTest : public LinuxRootTest {};

TEST_F(PrintFloodTest, SpoolerJobsAreTakenThroughAnotherUsersConnectFlood) {
    root.writeFile("machine/spooler.json", R"({"service":{"state":4,"startType":2,"processId":)" +
                                               std::to_string(::getpid()) + "}}");
    auto budget = std::make_shared<PrintBudget>();
    PrintJobStore store(root.path() / "spool", budget, false);
    std::atomic<std::size_t> jobs{0};
    PrintListener listener;
    PrintListener::Access access;
    access.peerAllowed = spoolerPeerCheck();
    access.jobTitle = [] { return std::string("Flooded"); };
    access.createJobFile = [&store] { return store.createJobFile(); };
    // Each job is let go at once, so the open-file budget never holds the listener back.
    const std::uint16_t port = listener.start(access, [&jobs](PrintJob) { jobs.fetch_add(1); }, [](const char*) {},
                                              budget);
    ASSERT_NE(port, 0);

    const std::string job(1000, 'j');
    const host::testing::FloodRun run = host::testing::floodWhileAsking(port, [&]() -> std::optional<std::uint64_t> {
        const std::size_t before = jobs.load();
        // The listener ends the connection once it has the job.
        const std::optional<std::uint64_t> took =
            host::testing::timedExchange(port, job, true, [](const std::string&, bool ended) { return ended; },
                                         host::testing::kFloodAnswerLimitMs);
        if (!took || jobs.load() != before + 1) return std::nullopt;
        return took;
    });
    host::testing::expectAnsweredThroughFlood(run);
    listener.stop();
}

}  // namespace
}  // namespace host
