// The local pipe server: the bounded transfer and the server loop against fakes, then both kinds
// of pipe over the build's real pipe (also in the Windows build, under Wine).
#include "pipe/local_pipe_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/platform/linux_root_testing.h"
#include "foundation/time/wait_testing.h"

#ifndef _WIN32
#include <sys/stat.h>

#include <filesystem>

#include "foundation/platform/linux/linux_root.h"
#include "pipe/linux/stale_socket_testing.h"
#endif

namespace host {
namespace {

// One overlapped operation of the fake: done at once (takesMs 0) or after takesMs of waiting,
// ending the way `ends` says.
struct Piece {
    // Counted from the open on the fake clock; above 0, issue() answers pending and the transfer
    // has to wait.
    std::int64_t takesMs;
    // Reported as it stands, so a piece can claim 0 bytes or more than was asked.
    std::uint32_t moved;
    // What wait() answers once takesMs have passed: `completed` leads on to result(), while
    // `failed` and `wake` make the transfer cancel and give up.
    PipeWaitStatus ends = PipeWaitStatus::completed;
};

// Hands out the pieces in order, one for each open, on a clock that only wait() moves, so
// deadlines play out without real waiting. The callbacks keep `this`, so the fake has to outlive
// the access it returns.
struct FakeIo {
    std::vector<Piece> pieces;
    std::int64_t stopAtMs = 0;  // the stop flag is set once the clock reaches it (0: never)
    std::int64_t now = 0;
    std::size_t opened = 0;
    int cancels = 0;
    std::atomic<bool> stop{false};

    PipeIoAccess access() {
        PipeIoAccess io;
        io.steadyMs = [this] { return now; };
        io.open = [this](const PipeHandle&, bool) -> std::unique_ptr<PipeOperation> {
            // Running out of pieces stands for an open that fails; there is no operation to cancel
            // then.
            if (opened >= pieces.size()) return nullptr;
            const Piece piece = pieces[opened++];
            const std::int64_t started = now;
            auto op = std::make_unique<PipeOperation>();
            op->issue = [piece](std::uint8_t*, std::uint32_t, std::uint32_t& moved) {
                if (piece.takesMs > 0) return PipeIoStatus::pending;
                moved = piece.moved;
                return PipeIoStatus::completed;
            };
            op->wait = [this, piece, started](WaitableHandle, bool, std::int64_t waitMs) {
                // The transfer waits in steps of 25 ms, so a piece of 40 ms gives a tick at 25 and
                // ends at 50, and the next one starts at 50.
                now += waitMs;
                // The flag rises during a wait and is seen at the transfer's next look: with
                // stopAtMs 50 the second wait sets it, and the transfer cancels before a third.
                if (stopAtMs > 0 && now >= stopAtMs) stop = true;
                return now - started >= piece.takesMs ? piece.ends : PipeWaitStatus::tick;
            };
            // Reached only after a wait that completed; a piece of {30, 0} passes through here
            // before the transfer rejects its count.
            op->result = [piece](std::uint32_t& moved) {
                moved = piece.moved;
                return PipeIoStatus::completed;
            };
            op->cancel = [this] { ++cancels; };
            return op;
        };
        return io;
    }
};

TEST(LocalPipeTransfer, MovesEveryByteWithinOneDeadlineForTheWholeCall) {
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        std::int64_t timeoutMs;
        bool withStop;
        bool stopFirst;
        std::int64_t stopAtMs;
        bool ok;
        int cancels;
    };
    using W = PipeWaitStatus;
    // The pieces are played against a request for 8 bytes. The first case moves 3 + 3 + 2 and ends
    // at 100 ms, still in time because only more than the timeout is too late. In the second case
    // the first piece ends at 75, the second is still pending at 100 and at 125, and the look at
    // 125 cancels it. Cancels are expected only where an operation was pending when the transfer
    // gave up.
    const Case cases[] = {
        {"pieces that end within the deadline", {{0, 3}, {40, 3}, {40, 2}}, 100, false, false, 0, true, 0},
        // Each piece alone would pass a deadline of its own.
        {"the deadline covers all pieces together", {{60, 4}, {60, 4}}, 100, false, false, 0, false, 1},
        {"a completion of no bytes", {{0, 0}}, 100, false, false, 0, false, 0},
        {"a completion of more than asked", {{0, 9}}, 100, false, false, 0, false, 0},
        {"a pending completion of no bytes", {{30, 0}}, 100, false, false, 0, false, 0},
        {"a failed wait", {{30, 8, W::failed}}, 100, false, false, 0, false, 1},
        {"a wake", {{30, 8, W::wake}}, 100, false, false, 0, false, 1},
        {"an operation that cannot open", {{0, 4}}, 100, false, false, 0, false, 0},
        {"the stop flag while a piece is pending", {{500, 8}}, 1000, true, false, 50, false, 1},
        {"the stop flag without the flag being watched", {{200, 8}}, 1000, false, false, 50, true, 0},
        // The flag is looked at only while a transfer waits.
        {"the stop flag with nothing pending", {{0, 8}}, 1000, true, true, 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIo fake;
        fake.pieces = c.pieces;
        fake.stopAtMs = c.stopAtMs;
        fake.stop = c.stopFirst;
        // The fake moves no data, so even the piece that claims 9 bytes leaves this buffer alone.
        std::uint8_t buffer[8] = {};
        // An empty endpoint will do: the transfer checks only that the handle is not null, and the
        // fake ignores it.
        EXPECT_EQ(transferLocalPipeBytes(fake.access(), std::make_shared<PipeEndpoint>(), false, buffer, 8, c.timeoutMs,
                                         c.withStop ? &fake.stop : nullptr),
                  c.ok);
        EXPECT_EQ(fake.cancels, c.cancels);
    }
    FakeIo fake;
    std::uint8_t byte = 0;
    EXPECT_FALSE(transferLocalPipeBytes(fake.access(), nullptr, true, &byte, 1, 100, nullptr)) << "no pipe";
    // This fake has no pieces, so an open would fail; the true answer shows that a count of 0
    // never enters the loop.
    EXPECT_TRUE(transferLocalPipeBytes(fake.access(), std::make_shared<PipeEndpoint>(), true, &byte, 0, 100, nullptr));
    EXPECT_EQ(fake.opened, 0u) << "nothing to move opens nothing";
}

// A platform table whose connects follow a script; it records what the server asks of it. Once
// the script is used up a connect waits for the stop and reports it.
struct ScriptedPipe {
    // What one connect does. `stopped` is also the answer of the connect that finds the script
    // empty, after its wait.
    enum Step { client, failed, waitFailed, stopped, throws };
    // Guards script, log, createFailures and creates, which the server's thread changes. The tests
    // fill them before the server starts and read log and creates after its destructor has joined
    // that thread, so they need no lock.
    std::mutex mutex;
    std::deque<Step> script;
    std::vector<std::string> log;
    int createFailures = 0;  // the first creates that fail (-1: every one)
    bool createThrows = false;  // a failing create throws instead of answering no pipe
    // One entry for each create, failed ones included; the gaps between them show the pauses.
    std::vector<std::chrono::steady_clock::time_point> creates;
    // Set by the first connect past the end of the script, which tells a test that everything
    // scripted has been played.
    std::atomic<bool> idle{false};

    void add(std::string entry) {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(std::move(entry));
    }

    LocalPipeAccess access() {
        LocalPipeAccess pipe;
        pipe.createServer = [this](const std::u16string&, const std::u16string& sddl) -> LocalPipeAccess::Server {
            // Logging the descriptor shows that the server passes on the one it was given, at
            // later creates too. The narrowing copy suits the plain ASCII text used here.
            add("create " + std::string(sddl.begin(), sddl.end()));
            bool fails = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                creates.push_back(std::chrono::steady_clock::now());
                fails = createFailures != 0;
                // Only a positive count goes down: 2 fails twice and then stays at 0, while -1
                // never changes and fails every time.
                if (createFailures > 0) --createFailures;
            }
            if (fails && createThrows) throw std::runtime_error("create");
            // The server handle is opaque to the loop, so a pointer to any object passes for a
            // pipe.
            return fails ? nullptr : std::make_shared<int>(1);
        };
        pipe.connect = [this](const LocalPipeAccess::Server&, const std::atomic<bool>& stop,
                              LocalPipeConnect& outcome) -> PipeHandle {
            // Logged before the step is known, so the last connect, which only waits for the stop,
            // is in the log as well. That is why the expected logs end with "connect".
            add("connect");
            Step step = stopped;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!script.empty()) {
                    step = script.front();
                    script.pop_front();
                } else {
                    idle = true;
                }
            }
            // Waits with the mutex released. The server's destructor sets the flag before it joins
            // this thread, so the wait ends.
            if (idle.load()) {
                while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            switch (step) {
            case client:
                outcome = LocalPipeConnect::connected;
                return std::make_shared<PipeEndpoint>();
            case failed: outcome = LocalPipeConnect::failed; return nullptr;
            case waitFailed: outcome = LocalPipeConnect::waitFailed; return nullptr;
            case stopped: outcome = LocalPipeConnect::stopped; return nullptr;
            case throws: throw std::runtime_error("connect");
            }
            return nullptr;
        };
        // Nothing to signal, as connect above polls the stop flag itself.
        pipe.signalStop = [](const LocalPipeAccess::Server&) {};
        pipe.disconnect = [this](const LocalPipeAccess::Server&, const PipeHandle&, bool flush) {
            add(flush ? "disconnect flushed" : "disconnect");
        };
        // The io, openClient and process id entries stay empty: the server loop does not call
        // them.
        return pipe;
    }
};

// Only a stop ends the server: a pipe that cannot be created, or whose waits for clients fail
// (unless the options retry them on the same pipe), is made again after a pause.
TEST(LocalPipeServerLoop, ServesEachClientAndEndsOnlyAtItsStop) {
    using S = ScriptedPipe;
    struct Case {
        const char* name;
        std::vector<S::Step> script;
        LocalPipeServer::Options options;
        // Also the exact failedCreates() expected at the end.
        int createFailures;
        bool createThrows;
        bool exchangeThrows;
        std::vector<std::string> log;  // after "create D:P"
        // The thread ends before the destructor runs, which here takes a connect that reports
        // `stopped`.
        bool endsByItself;
    };
    // The options are given as {flushAfterExchange, retryFailedWait}. In the first case the failed
    // connect is followed by another on the same pipe, while the failed wait gives up the pipe,
    // hence the second "create D:P" in its log. With 2 create failures the log holds three creates
    // in all: the leading one that every case shares and the two listed.
    const Case cases[] = {
        {"a failed connect is tried again; a failed wait makes the pipe again",
         {S::client, S::failed, S::client, S::waitFailed, S::client}, {true, false}, 0, false, false,
         {"connect", "exchange", "disconnect flushed", "connect", "connect", "exchange", "disconnect flushed", "connect",
          "create D:P", "connect", "exchange", "disconnect flushed", "connect"},
         false},
        {"a failed wait is tried again on the same pipe when the options say so", {S::waitFailed, S::client},
         {false, true}, 0, false, false, {"connect", "connect", "exchange", "disconnect", "connect"}, false},
        {"an exchange that throws still disconnects its client", {S::client, S::client}, {false, false}, 0, false,
         true, {"connect", "exchange", "disconnect", "connect", "exchange", "disconnect", "connect"}, false},
        {"a stop ends the server", {S::stopped, S::client}, {false, true}, 0, false, false, {"connect"}, true},
        {"a connect that throws makes the pipe again", {S::throws, S::client}, {false, true}, 0, false, false,
         {"connect", "create D:P", "connect", "exchange", "disconnect", "connect"}, false},
        {"a pipe that cannot be created at first", {S::client}, {false, true}, 2, false, false,
         {"create D:P", "create D:P", "connect", "exchange", "disconnect", "connect"}, false},
        {"a pipe whose create throws at first", {S::client}, {false, true}, 1, true, false,
         {"create D:P", "connect", "exchange", "disconnect", "connect"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPipe pipe;
        pipe.script.assign(c.script.begin(), c.script.end());
        pipe.createFailures = c.createFailures;
        pipe.createThrows = c.createThrows;
        LocalPipeServer::Options options = c.options;
        // Overrides the defaults of 1000 and 60000 ms, so a case that makes its pipe again does
        // not wait for seconds.
        options.retryCreateFirstMs = options.retryCreateLimitMs = 1;
        bool ended = false;
        {
            // The exchange writes to the same log as the platform calls, so its place between
            // connect and disconnect is checked too.
            LocalPipeServer server(u"\\\\.\\pipe\\scripted", u"D:P", pipe.access(), options,
                                   [&](const PipeHandle& client, const std::atomic<bool>&) {
                                       EXPECT_TRUE(client);
                                       pipe.add("exchange");
                                       if (c.exchangeThrows) throw std::runtime_error("exchange");
                                   });
            EXPECT_EQ(server.pipeName(), u"\\\\.\\pipe\\scripted");
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // Ends when the script is used up or, in the case with the stop, when the server has
            // ended: there a step is left over and `idle` is never set. The 30 s only bound a
            // hang.
            while (!pipe.idle.load() && !server.ended() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Read while the server still exists, since its destructor ends the thread in every
            // case.
            ended = server.ended();
            // A create that throws and one that answers null count alike.
            EXPECT_EQ(server.failedCreates(), static_cast<std::uint32_t>(c.createFailures));
        }
        EXPECT_EQ(ended, c.endsByItself);
        std::vector<std::string> expected = {"create D:P"};
        expected.insert(expected.end(), c.log.begin(), c.log.end());
        EXPECT_EQ(pipe.log, expected);
    }
}

// The pauses between creates double up to their limit, and the server serves once a create
// succeeds; the stop ends a pause at once.
TEST(LocalPipeServerLoop, APipeThatCannotBeCreatedIsMadeAgainLaterEachTime) {
    ScriptedPipe pipe;
    // One client, so that the exchange shows the pipe made at the fifth create is really served.
    pipe.script = {ScriptedPipe::client};
    pipe.createFailures = 4;
    std::atomic<int> exchanges{0};
    {
        LocalPipeServer server(u"\\\\.\\pipe\\scripted", u"D:P", pipe.access(),
                               {.retryCreateFirstMs = 20, .retryCreateLimitMs = 60},
                               [&](const PipeHandle&, const std::atomic<bool>&) { ++exchanges; });
        ASSERT_TRUE(server.waitUntilListening(30000));
        (void)testing::eventually([&] { return pipe.idle.load(); }, std::chrono::seconds(30));
        // The server's single thread reaches the idle connect only after the exchange has
        // returned, so the count is settled by now.
        EXPECT_EQ(exchanges.load(), 1);
        EXPECT_EQ(server.failedCreates(), 4u);
    }
    // Four failed creates and the one that succeeded.
    ASSERT_EQ(pipe.creates.size(), 5u);
    // The pause doubles from 20 to 40; the next doubling gives 80, which the limit cuts to 60, and
    // there it stays.
    const std::int64_t least[] = {20, 40, 60, 60};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // Only lower bounds are checked, as a busy machine may stretch a pause but nothing should
        // shorten it.
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(pipe.creates[i + 1] - pipe.creates[i]).count(),
                  least[i]);
    }

    ScriptedPipe never;
    never.createFailures = -1;
    std::chrono::steady_clock::duration took{};
    {
        // The first pause of 3600000 ms lies above the default limit of 60000, but the server
        // raises its limit to at least the first pause, so this pause lasts the full hour. The
        // server is held by pointer so that its destruction can be timed.
        auto server = std::make_unique<LocalPipeServer>(u"\\\\.\\pipe\\scripted", u"D:P", never.access(),
                                                        LocalPipeServer::Options{.retryCreateFirstMs = 3600000},
                                                        [](const PipeHandle&, const std::atomic<bool>&) {});
        (void)testing::eventually([&] { return server->failedCreates() != 0; }, std::chrono::seconds(30));
        // With a timeout of 0 this only looks at the state, which a failed create leaves at
        // "starting".
        EXPECT_FALSE(server->waitUntilListening(0));
        EXPECT_FALSE(server->ended());
        const auto began = std::chrono::steady_clock::now();
        server.reset();
        took = std::chrono::steady_clock::now() - began;
    }
    EXPECT_LT(took, std::chrono::seconds(30)) << "the pause before the next create is an hour";
    // The stop ended the pause without another try at the pipe.
    EXPECT_EQ(never.creates.size(), 1u);
}

// The two kinds of local pipe the host serves: sockets in the run folder itself, and sockets in
// an owner-only folder of their own.
struct ShapeCase {
    const char* name;
    LocalPipeShape shape;
};
// The fields are bufferBytes, linuxFolder and staleSocketPrefix, in that order.
const ShapeCase kShapes[] = {
    {"in the run folder", {4096, "", "ZorvaneHost.LocalPipeTest."}},
    {"in an owner-only folder", {8192, "local-pipe-test", "ZorvaneHost.LocalPipeTest."}},
};

// The process id keeps test processes that run side by side apart, and the counter does so for the
// calls within one: process 1234 gets names ending in "t1234.0", then "t1234.1". The "t" keeps
// them from having the form of a stale socket's name, which is the prefix followed directly by a
// process id.
std::u16string uniquePipeName() {
    static std::atomic<int> counter{0};
    const std::string name = "ZorvaneHost.LocalPipeTest.t" + std::to_string(platformLocalPipeAccess({}).currentProcessId()) +
                             "." + std::to_string(counter++);
    // Widens character by character, which is right because the name is plain ASCII.
    return u"\\\\.\\pipe\\" + std::u16string(name.begin(), name.end());
}

// SDDL for a protected access list, one that inherits nothing, granting full access to the Local
// System account and the built-in administrators.
constexpr char16_t kOwnerOnly[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

class LocalPipeServerTest : public LinuxRootTest {};

TEST_F(LocalPipeServerTest, ServesOneClientAfterAnotherAndNamesBothEnds) {
    for (const ShapeCase& kind : kShapes) {
        SCOPED_TRACE(kind.name);
        const LocalPipeAccess access = platformLocalPipeAccess(kind.shape);
        const std::u16string name = uniquePipeName();
        // Atomic because the server's thread writes it and the test's thread reads it.
        std::atomic<std::uint32_t> clientPid{0};
        // Answers a byte with the next one; "x" ends the exchange with a throw instead. The answer is
        // flushed before the disconnect: a Windows pipe's disconnect drops what its client has not
        // read yet.
        LocalPipeServer server(name, kOwnerOnly, access, {.flushAfterExchange = true, .retryFailedWait = false},
                               [&](const PipeHandle& client, const std::atomic<bool>& stop) {
            // An id that cannot be found becomes 0 and so fails the comparison below.
            clientPid = access.clientProcessId(client).value_or(0);
            std::uint8_t byte = 0;
            if (!transferLocalPipeBytes(access.io, client, false, &byte, 1, 5000, &stop)) return;
            // Leaves without an answer: the server catches this and disconnects, so the client's
            // read fails.
            if (byte == 'x') throw std::runtime_error("refused");
            ++byte;
            (void)transferLocalPipeBytes(access.io, client, true, &byte, 1, 5000, &stop);
        });
        ASSERT_TRUE(server.waitUntilListening(5000));
        // 'c' comes after 'x' to show that an exchange that threw does not keep the next client
        // from being served.
        for (const char sent : {'a', 'x', 'c'}) {
            SCOPED_TRACE(sent);
            // Starts as a failure, so `opened` can only come from the call.
            LocalPipeOpen outcome = LocalPipeOpen::unavailable;
            PipeHandle pipe = access.openClient(name, 3000, outcome);
            ASSERT_TRUE(pipe);
            EXPECT_EQ(outcome, LocalPipeOpen::opened);
            // The left side is an optional; an empty one is unequal to any id, so a missing answer
            // fails here too.
            EXPECT_EQ(access.serverProcessId(pipe), access.currentProcessId());
            std::uint8_t byte = static_cast<std::uint8_t>(sent);
            ASSERT_TRUE(transferLocalPipeBytes(access.io, pipe, true, &byte, 1, 5000, nullptr));
            const bool answered = transferLocalPipeBytes(access.io, pipe, false, &byte, 1, 5000, nullptr);
            EXPECT_EQ(answered, sent != 'x');
            if (answered) {
                EXPECT_EQ(byte, sent + 1);
            }
            access.io.cancelAndClose(pipe);
            // Client and server run in this same process. The exchange stores the id before it
            // reads the byte, so it is in place once the client has its answer or has lost its
            // pipe.
            EXPECT_EQ(clientPid.load(), access.currentProcessId());
        }
    }
}

// Waits until the server has failed to create its pipe `times` times.
bool failedToCreate(const LocalPipeServer& server, std::uint32_t times) {
    // At least `times`, not exactly: the server goes on trying between two looks, so the count may
    // step past it.
    return testing::eventually([&] { return server.failedCreates() >= times; }, std::chrono::seconds(30));
}

// A client's exchange with the echo server below: the byte sent comes back one higher.
bool echoes(const LocalPipeAccess& access, const std::u16string& name) {
    LocalPipeOpen outcome = LocalPipeOpen::unavailable;
    PipeHandle pipe = access.openClient(name, 3000, outcome);
    if (!pipe) return false;
    std::uint8_t byte = 'a';
    // The order counts: the byte has to be sent before the answer is read into the same variable.
    // A failed part skips the rest, but the pipe is still closed below.
    const bool answered = access.serverProcessId(pipe) == access.currentProcessId() &&
                          transferLocalPipeBytes(access.io, pipe, true, &byte, 1, 5000, nullptr) &&
                          transferLocalPipeBytes(access.io, pipe, false, &byte, 1, 5000, nullptr) && byte == 'b';
    access.io.cancelAndClose(pipe);
    return answered;
}

LocalPipeServer::Exchange echo(const LocalPipeAccess& access) {
    // Copies the io table into the closure, so the exchange does not depend on the caller's access
    // object staying alive.
    return [io = access.io](const PipeHandle& client, const std::atomic<bool>& stop) {
        std::uint8_t byte = 0;
        // A read that fails, times out or is stopped ends the exchange with no answer.
        if (!transferLocalPipeBytes(io, client, false, &byte, 1, 5000, &stop)) return;
        ++byte;
        (void)transferLocalPipeBytes(io, client, true, &byte, 1, 5000, &stop);
    };
}

// The pauses run 10, 20, 40, 40 and so on, so twelve failed creates need only 390 ms of pauses
// between them.
constexpr LocalPipeServer::Options kQuickRetries{
    .flushAfterExchange = true, .retryFailedWait = false, .retryCreateFirstMs = 10, .retryCreateLimitMs = 40};

// While one server holds the name a second of the same name cannot create its pipe and tries
// again; the first stops at once, and then the second serves.
TEST_F(LocalPipeServerTest, ASecondServerOfTheNameServesOnceTheFirstHasStopped) {
    for (const ShapeCase& kind : kShapes) {
        SCOPED_TRACE(kind.name);
        const LocalPipeAccess access = platformLocalPipeAccess(kind.shape);
        const std::u16string name = uniquePipeName();
        auto first = std::make_unique<LocalPipeServer>(name, kOwnerOnly, access, kQuickRetries, echo(access));
        ASSERT_TRUE(first->waitUntilListening(5000));
        auto second = std::make_unique<LocalPipeServer>(name, kOwnerOnly, access, kQuickRetries, echo(access));
        // The second failure shows that the server tried again after the first.
        ASSERT_TRUE(failedToCreate(*second, 2)) << "the first instance belongs to the first server";
        EXPECT_FALSE(second->waitUntilListening(0));
        EXPECT_TRUE(echoes(access, name)) << "the first server still serves";
        // A name of its own makes sure that the refusal comes from the descriptor and not from a
        // name already held.
        EXPECT_FALSE(access.createServer(uniquePipeName(), u"")) << "an empty descriptor admits everyone";
#ifndef _WIN32
        // The prefix "\\.\pipe\" has 9 characters; what follows is the file name of the socket.
        const std::string leaf(name.begin() + 9, name.end());
        const std::filesystem::path folder =
            kind.shape.linuxFolder.empty() ? linuxRunDir() : linuxRunDir() / kind.shape.linuxFolder;
        struct stat info {};
        ASSERT_EQ(::stat((folder / leaf).c_str(), &info), 0);
        // The mask drops the file type bits and leaves the permissions: reading and writing for
        // the owner alone.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        if (!kind.shape.linuxFolder.empty()) {
            ASSERT_EQ(::stat(folder.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0700u);
        }
#endif
        const auto began = std::chrono::steady_clock::now();
        // The first server sits in a connect with no client coming, so its destructor has to break
        // that wait before it can join the thread.
        first.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
        ASSERT_TRUE(second->waitUntilListening(30000)) << "the second takes the name once it is free";
        EXPECT_TRUE(echoes(access, name));
        second.reset();
        // Starts as `opened`, so the check below also proves that the failed call set it.
        LocalPipeOpen outcome = LocalPipeOpen::opened;
        EXPECT_FALSE(access.openClient(name, 100, outcome));
        EXPECT_NE(outcome, LocalPipeOpen::opened);
    }
}

#ifndef _WIN32
// A process that took the name first (here one listening on the pipe's socket) keeps the server
// from making its pipe; once that process has gone, the server serves.
TEST_F(LocalPipeServerTest, LinuxServerServesOnceAnotherProcessHasLeftItsName) {
    for (const ShapeCase& kind : kShapes) {
        SCOPED_TRACE(kind.name);
        const LocalPipeAccess access = platformLocalPipeAccess(kind.shape);
        const std::u16string name = uniquePipeName();
        const std::filesystem::path folder =
            kind.shape.linuxFolder.empty() ? linuxRunDir() : linuxRunDir() / kind.shape.linuxFolder;
        // bind() creates the socket file but not its folder, and the holder binds before there is
        // a server to make one.
        std::filesystem::create_directories(folder);
        // Mode 0700, the one an owner-only folder has.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        // Takes the very path the server's own socket would have.
        testing::SocketHolder holder(folder / std::string(name.begin() + 9, name.end()));
        ASSERT_TRUE(holder.listening);
        LocalPipeServer server(name, kOwnerOnly, access, kQuickRetries, echo(access));
        ASSERT_TRUE(failedToCreate(server, 2));
        // More tries than the holder's queue takes: a try never waits on the holder.
        ASSERT_TRUE(failedToCreate(server, testing::SocketHolder::kBacklog + 4));
        EXPECT_FALSE(server.waitUntilListening(0));
        // The kill frees the name but leaves the socket file, so the server has to get past a file
        // that already exists.
        holder.release();
        ASSERT_TRUE(server.waitUntilListening(30000));
        EXPECT_TRUE(echoes(access, name));
    }
}

// Servers killed without their clean stop left their sockets; the next server start removes
// those of processes that are gone and leaves a live one alone.
TEST_F(LocalPipeServerTest, LinuxServerStartRemovesSocketsOfEndedServers) {
    // One pair of processes serves both kinds; the live one has to last until the checks are done.
    const testing::StaleSocketOwners owners;
    for (const ShapeCase& kind : kShapes) {
        SCOPED_TRACE(kind.name);
        const std::filesystem::path folder =
            kind.shape.linuxFolder.empty() ? linuxRunDir() : linuxRunDir() / kind.shape.linuxFolder;
        std::filesystem::create_directories(folder);
        // With an ended process 4321 this is "ZorvaneHost.LocalPipeTest.4321".
        const auto stale = folder / (kind.shape.staleSocketPrefix + std::to_string(owners.ended));
        const auto live = folder / (kind.shape.staleSocketPrefix + std::to_string(owners.alive));
        // Carries the ended process's id too, so only its different prefix can spare it.
        const auto other = folder / ("ZorvaneHost.Other." + std::to_string(owners.ended));
        // None of the three sockets has a listener, so the stale and the live one differ only in
        // the process id in their names.
        ASSERT_TRUE(testing::makeLeftSocket(stale));
        ASSERT_TRUE(testing::makeLeftSocket(live));
        ASSERT_TRUE(testing::makeLeftSocket(other));
        LocalPipeServer server(uniquePipeName(), kOwnerOnly, platformLocalPipeAccess(kind.shape), {},
                               [](const PipeHandle&, const std::atomic<bool>&) {});
        // The checks below rely on the removal being done by the time the pipe exists.
        ASSERT_TRUE(server.waitUntilListening(5000));
        EXPECT_FALSE(std::filesystem::exists(stale));
        EXPECT_TRUE(std::filesystem::exists(live));
        EXPECT_TRUE(std::filesystem::exists(other)) << "another kind's sockets are not this server's";
    }
}
#endif

}  // namespace
}  // namespace host
