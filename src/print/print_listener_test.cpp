// The print listener's accept thread when its wait for connections fails: it pauses and waits
// again on the same listener, and takes the spooler's jobs once the wait works, until its stop.
// Also in the Windows build: the pause is a wait on a condition variable of mingw's thread
// library, which the stop must end and the failed waits must not cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/loopback/scripted_listener_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/time/wait_testing.h"
#include "print/print_job_capture.h"

namespace host {
namespace {

using testing::eventually;
using testing::ScriptedListener;

constexpr SocketValue kAcceptListener = 100;
constexpr SocketValue kAcceptSpooler = 7;

// A socket table around a scripted listener: the one connection brings a few bytes of a job.
struct FakePrintSockets {
    explicit FakePrintSockets(std::size_t failures) : listener(failures) {
        access.listen = [](std::uint16_t, int, std::uint32_t&) { return kAcceptListener; };
        access.localPort = [](SocketValue) -> std::uint16_t { return 9100; };
        access.waitReadable = [this](SocketValue, std::uint32_t timeoutMs) { return listener.wait(timeoutMs); };
        access.accept = [this](SocketValue) { return listener.accept(); };
        access.setReceiveTimeout = [](SocketValue, std::uint32_t) { return true; };
        access.receive = [this](SocketValue, void* buffer, std::size_t size) -> std::int64_t {
            std::lock_guard<std::mutex> guard(lock);
            const std::size_t n = std::min(size, job.size() - position);
            job.copy(static_cast<char*>(buffer), n, position);
            position += n;
            return static_cast<std::int64_t>(n);
        };
        access.shutdownBoth = [](SocketValue) {};
        access.close = [](SocketValue) {};
        access.lastError = [] { return 0u; };
    }

    ScriptedListener listener;
    std::mutex lock;
    const std::string job = "%PDF-1.7 a job";
    std::size_t position = 0;
    LoopbackSocketAccess access;
};

// What the listener handed on: with no job file to write, a received job is skipped as storage
// that is not there.
struct AcceptOutcome {
    std::mutex lock;
    std::vector<std::string> skipped;

    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> guard(lock);
        return skipped;
    }
};

std::uint16_t startAcceptListener(PrintListener& listener, AcceptOutcome& outcome) {
    PrintListener::Access access;
    access.peerAllowed = [](SocketValue connection, LoopbackOwnerBatch*) { return connection == kAcceptSpooler; };
    return listener.start(
        access, [](PrintJob) {},
        [&outcome](const char* reason) {
            std::lock_guard<std::mutex> guard(outcome.lock);
            outcome.skipped.emplace_back(reason);
        },
        std::make_shared<PrintBudget>());
}

class PrintListenerAccept : public LinuxRootTest {};

TEST_F(PrintListenerAccept, FailedWaitsArePausedAndTheListenerTakesJobsOnceTheyWork) {
    for (const std::size_t failures : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(failures);
        FakePrintSockets sockets(failures);
        sockets.listener.queue(kAcceptSpooler);
        AcceptOutcome outcome;
        PrintListener listener(sockets.access);
        ASSERT_EQ(startAcceptListener(listener, outcome), 9100);
        EXPECT_TRUE(eventually([&] { return !outcome.seen().empty(); }, std::chrono::seconds(20)))
            << "the job after the failed waits is received";
        EXPECT_EQ(outcome.seen(), std::vector<std::string>{"print_storage_unavailable"});
        EXPECT_EQ(sockets.listener.failedWaits(), failures);
        EXPECT_TRUE(testing::failedWaitsPaused(sockets.listener.failedAt(), std::chrono::milliseconds(kPrintAcceptPollMs)));
        listener.stop();
    }
}

// Accepts the system refuses (no descriptor or memory left) leave the connection waiting and the
// listener ready: each is waited out as a failed wait is, never tried again at once, and the
// spooler's job is taken once an accept works.
TEST_F(PrintListenerAccept, RefusedAcceptsArePausedAndTheWaitingJobIsTaken) {
    FakePrintSockets sockets(0);
    sockets.listener.refuseAccepts(3);
    sockets.listener.queue(kAcceptSpooler);
    AcceptOutcome outcome;
    PrintListener listener(sockets.access);
    ASSERT_EQ(startAcceptListener(listener, outcome), 9100);
    EXPECT_TRUE(eventually([&] { return !outcome.seen().empty(); }, std::chrono::seconds(20)))
        << "the job after the refused accepts is received";
    EXPECT_EQ(sockets.listener.refusedAccepts(), 3u);
    EXPECT_TRUE(testing::failedWaitsPaused(sockets.listener.refusedAt(), std::chrono::milliseconds(kPrintAcceptPollMs)))
        << "the refused accepts were tried again at once";
    listener.stop();
}

TEST_F(PrintListenerAccept, ALastingWaitFailureCostsOneWaitAPauseUntilTheStop) {
    FakePrintSockets sockets(ScriptedListener::kFailForever);
    AcceptOutcome outcome;
    PrintListener listener(sockets.access);
    ASSERT_EQ(startAcceptListener(listener, outcome), 9100);
    ASSERT_TRUE(eventually([&] { return sockets.listener.failedWaits() >= 4; }, std::chrono::seconds(20)))
        << "the accept thread goes on after a failed wait";
    listener.stop();
    const std::vector<std::chrono::steady_clock::time_point> failed = sockets.listener.failedAt();
    EXPECT_TRUE(testing::failedWaitsPaused(failed, std::chrono::milliseconds(kPrintAcceptPollMs)))
        << failed.size() << " failed waits";
    EXPECT_EQ(sockets.listener.failedWaits(), failed.size()) << "nothing waits after the stop";
}

}  // namespace
}  // namespace host
