/*
 * Runs the whole worker inside the test process and checks how it connects, binds, serves requests
 * and ends. A WorkerRun holds both ends of a pipe: the worker gets one on its own thread, and the
 * test plays the service on the other. A test first sets the answers of the service checks, then
 * calls start, then bindWorker unless the bind itself is under test, then sends requests. To steer
 * the loop, some tests pass a dispatch lambda that plants hooks in the worker's state and hands
 * the message on to dispatchWorkerMessage. Such lambdas write their records on the worker's
 * thread, so the tests compare them after exitCode has waited for that thread.
 */
#include "host/worker/worker_main_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "foundation/platform/windows_error.h"
#include "pipe/pipe_testing.h"
#include "host/worker/worker_dispatch.h"
#include "host/worker/worker_launch.h"

namespace host {
namespace {

using namespace std::chrono_literals;

// Used for the pipe's server process, the registered service and the bind alike; the three must
// agree for a worker to get past its checks.
constexpr std::uint32_t kWorkerMainLoopServicePid = 4242;
constexpr std::uint64_t kServiceCreated = 0x01da00000000abcdull;
constexpr std::uint32_t kWorkerPid = 777;
constexpr std::uint64_t kHandle = 0x1a4;
const std::string kWorkerMainLoopNonce(64, 'c');
constexpr char16_t kExecutable[] = u"C:\\Program Files\\Zorvane\\Host\\ZorvaneHost.exe";
// 65 characters, well under kWorkerPipeNameMaxChars; the refusal cases stretch it to one past that
// limit.
const std::u16string kPipeName = u"\\\\.\\pipe\\ZorvaneHost.Worker.4242.0123456789abcdef0123456789abcdef";

// The bind the worker accepts: its process ids and creation time are the ones the bind hooks in
// access() report. Change a value here and the hook must change with it, or the bind is refused.
std::string bindText() {
    return serviceBindMessage({kWorkerMainLoopServicePid, kServiceCreated, kWorkerPid, kHandle, kWorkerMainLoopNonce});
}

// The service's end of a worker run in this process: the worker runs on its own thread over a
// real pipe pair, with the service checks answered by the test.
struct WorkerRun {
    // The test's end. Closing it is how a test, or the destructor, breaks the worker's pipe.
    PipeHandle service;
    PipeHandle worker;
    // Read when the worker asks who serves the pipe, so a test that wants another answer sets it
    // before start.
    std::uint32_t serverPid = kWorkerMainLoopServicePid;
    // The host installed by setup under a name of its own: found by its executable.
    std::optional<RegisteredServiceProcess> registered =
        RegisteredServiceProcess{u"ZorvaneHostQa", kWorkerMainLoopServicePid, 4, u"\"" + std::u16string(kExecutable) + u"\" --service"};
    std::atomic<bool> stop{false};
    std::mutex writeMutex;
    // Holds the run's return value or its exception. Declared after the pipe ends and the mutex,
    // so it is destroyed before them, and the destructor of a std::async future waits for its
    // thread.
    std::future<int> result;
    std::vector<std::string> closedHandles;

    // Both ends exist before the worker starts, so there is no connection to wait for and a test
    // can write as soon as it has called start.
    WorkerRun() { std::tie(service, worker) = testing::makePipePair(); }
    // A test that stops early can leave the worker blocked in a read. Closing the service's end
    // first breaks that read, so the wait after it can finish. After failure or exitCode has taken
    // the result the future is no longer valid and the wait is skipped.
    ~WorkerRun() {
        platformPipeIoAccess().cancelAndClose(service);
        if (result.valid()) result.wait_for(20s);
    }

    // Built on the worker's thread. The hooks capture this object, so it must outlive the run, and
    // changes to serverPid or registered belong before start.
    WorkerConnectAccess access() {
        WorkerConnectAccess a;
        a.waitPipe = [](const std::u16string&, std::int64_t, std::uint32_t&) { return true; };
        a.openPipe = [this](const std::u16string&, std::uint32_t&) { return worker; };
        a.serverProcessId = [this](const PipeHandle&, std::uint32_t&) -> std::optional<std::uint32_t> { return serverPid; };
        // Ignores the pid asked for, so a test decides the answer through the field alone; an
        // empty optional means that no registered service owns the process.
        a.serviceOfProcess = [this](std::uint32_t) { return registered; };
        a.executablePath = [] { return std::u16string(kExecutable); };
        a.bind.ownProcessId = [] { return kWorkerPid; };
        a.bind.handleInheritable = [](std::uint64_t) -> std::optional<bool> { return false; };
        // The identity behind the handle has to match the service pid and creation time in
        // bindText.
        a.bind.handleIdentity = [](std::uint64_t) { return NativeStreamProcessIdentity{kWorkerMainLoopServicePid, kServiceCreated}; };
        a.bind.stillRunning = [](std::uintptr_t) { return true; };
        a.bind.closeHandle = [](std::uint64_t) {};
        // Frames go through the platform's real pipe functions, so size limits, timeouts and
        // broken pipes are exercised and not imitated.
        a.io = platformPipeIoAccess();
        return a;
    }

    // The launch policy matters: a deferred task would not run beside the test, and wait_for would
    // report it as deferred and never as ready. The name and the dispatch are copied into the task
    // because the caller's arguments may be gone while it runs.
    void start(const std::u16string& name = kPipeName, const WorkerDispatch& dispatch = dispatchWorkerMessage) {
        result = std::async(std::launch::async, [this, name, dispatch] {
            return runInteractiveWorker(access(), name, kWorkerMainLoopServicePid, dispatch);
        });
    }

    // With isText false the same bytes go out as a binary frame, which is how the tests offer the
    // worker a frame of the wrong kind.
    bool send(const std::string& text, bool isText = true) {
        return writePipeMessage(service, isText, std::vector<std::uint8_t>(text.begin(), text.end()), stop, writeMutex,
                                nullptr);
    }

    // Nothing comes back when the read fails, be it by timeout or by a closed pipe, so a test can
    // compare the result with nullopt to say that no report was sent. The frame's kind is read but
    // not checked.
    std::optional<std::string> receive(std::int64_t timeoutMs = 5000) {
        bool isText = false;
        std::vector<std::uint8_t> payload;
        if (!readPipeMessage(service, isText, payload, stop, timeoutMs, nullptr, nullptr)) return std::nullopt;
        return std::string(payload.begin(), payload.end());
    }

    // Has to be the first exchange after start. It returns void because the ASSERT macros need
    // that; a failed one leaves this helper, not the test that called it.
    void bindWorker() {
        ASSERT_TRUE(send(bindText()));
        const std::optional<std::string> reply = receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_TRUE(isServiceBoundReply(parseControlJson(*reply), {kWorkerMainLoopServicePid, kServiceCreated, kWorkerPid, kHandle, kWorkerMainLoopNonce}));
    }

    // The text of the exception that ended the run, or an empty string when it ended normally.
    // Taking the result uses the future up, so a test calls this or exitCode, and once.
    std::string failure() {
        if (result.wait_for(20s) != std::future_status::ready) return "still running";
        try {
            result.get();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    // Gives -1 when the worker has not ended within 20 seconds. An exception of the run is
    // rethrown here and fails the test, so a 0 also shows that nothing was thrown out of the
    // worker.
    int exitCode() {
        if (result.wait_for(20s) != std::future_status::ready) return -1;
        return result.get();
    }
};

// Each case spoils one thing in an otherwise good connection and names the error that must leave
// runInteractiveWorker. An empty bind means that the worker refuses before it reads a frame, so
// none is sent.
TEST(WorkerMain, RefusesBeforeTheLoop) {
    struct Case {
        const char* name;
        std::u16string pipeName;
        std::function<void(WorkerRun&)> arrange;
        std::string bind;
        bool bindIsText;
        std::string error;
    };
    // Pads the 65 characters with 96 zeros to 161, one more than allowed. The prefix stays valid,
    // so the length is the one reason to refuse.
    const std::u16string longName = kPipeName + std::u16string(161 - kPipeName.size(), u'0');
    // The oversized bind is the valid one padded with trailing spaces to 4097 bytes; it would
    // still parse as JSON, so the case tests the size limit and not the content.
    const Case cases[] = {
        {"pipe name of 161 characters", longName, nullptr, "", true, "Invalid worker pipe"},
        {"pipe without the worker prefix", u"\\\\.\\pipe\\ZorvaneHost.Other.4242.x", nullptr, "", true, "Invalid worker pipe"},
        {"another server process", kPipeName, [](WorkerRun& r) { r.serverPid = kWorkerMainLoopServicePid + 1; }, "", true,
         "Unexpected worker server process"},
        {"server is no registered service", kPipeName, [](WorkerRun& r) { r.registered.reset(); }, "", true,
         "Worker peer is not the registered host service"},
        {"service stopped", kPipeName, [](WorkerRun& r) { r.registered->state = 1; }, "", true,
         "Worker peer is not the registered host service"},
        {"server is a foreign service",
         kPipeName,
         [](WorkerRun& r) {
             // Pid and running state are right here; both the name and the executable are foreign.
             r.registered = RegisteredServiceProcess{u"Spooler", kWorkerMainLoopServicePid, 4, u"C:\\Windows\\System32\\spoolsv.exe"};
         },
         "", true, "Worker peer is not the registered host service"},
        {"foreign service naming this program only as an argument",
         kPipeName,
         [](WorkerRun& r) {
             r.registered->name = u"Updater";
             // The program started is the updater and this executable is merely its argument. A
             // search for the path anywhere in the command line would wrongly accept it.
             r.registered->commandLine = u"C:\\updater.exe \"" + std::u16string(kExecutable) + u"\"";
         },
         "", true, "Worker peer is not the registered host service"},
        {"binary bind frame", kPipeName, nullptr, bindText(), false, "Worker service binding missing"},
        {"bind of 4097 bytes", kPipeName, nullptr, bindText() + std::string(4097 - bindText().size(), ' '), true,
         "Worker service binding missing"},
        {"bind that is no JSON", kPipeName, nullptr, "{", true, "JSON"},
        {"bind for another worker", kPipeName, nullptr,
         serviceBindMessage({kWorkerMainLoopServicePid, kServiceCreated, kWorkerPid + 1, kHandle, kWorkerMainLoopNonce}), true,
         "Invalid owned service binding packet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerRun run;
        // Must come before start, since the worker's thread reads these fields as soon as it runs.
        if (c.arrange) c.arrange(run);
        run.start(c.pipeName);
        if (!c.bind.empty()) {
            ASSERT_TRUE(run.send(c.bind, c.bindIsText));
        }
        const std::string error = run.failure();
        // The parser's wording is not pinned down; the case asks for some error text.
        if (c.error == "JSON") {
            EXPECT_FALSE(error.empty());
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

// Either sign is enough. The first case has a foreign name but the right executable, and is
// accepted while its stop is pending; the second runs from another folder but carries the
// service's name, in lower case, so letter case does not count.
TEST(WorkerMain, TheHostServiceIsKnownByItsNameOrItsExecutable) {
    struct Case {
        const char* name;
        RegisteredServiceProcess registered;
    };
    const Case cases[] = {
        {"another name, this executable, stop pending",
         {u"ZorvaneHostQa", kWorkerMainLoopServicePid, 3, u"\"" + std::u16string(kExecutable) + u"\" --service"}},
        {"the host service's name", {u"zorvanehost", kWorkerMainLoopServicePid, 4, u"C:\\elsewhere\\ZorvaneHost.exe --service"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerRun run;
        run.registered = c.registered;
        run.start();
        run.bindWorker();
        // Without a session there is no id to match, and the stop ends the loop.
        ASSERT_TRUE(run.send("{\"type\":\"session.stop\"}"));
        EXPECT_EQ(run.exitCode(), 0);
    }
}

TEST(WorkerMain, MissingBindTimesOut) {
    WorkerRun run;
    // Taken before the worker starts, so the measured time covers its whole wait for the bind. The
    // check sets a lower bound, which catches a worker that gives up at once.
    const auto start = std::chrono::steady_clock::now();
    run.start();
    EXPECT_EQ(run.failure(), "Worker service binding missing");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
}

TEST(WorkerMain, SessionStopEndsWithReport) {
    WorkerRun run;
    run.start();
    run.bindWorker();
    ASSERT_TRUE(run.send("{\"type\":\"session.start\",\"sessionId\":\"s-1\"}"));
    // A stop for another session is ignored while this one runs.
    ASSERT_TRUE(run.send("{\"type\":\"session.stop\",\"sessionId\":\"s-2\"}"));
    ASSERT_TRUE(run.send("{\"type\":\"session.stop\",\"sessionId\":\"s-1\"}"));
    // A session without a console profile has nothing to restore, which is reported as not
    // required and restored.
    EXPECT_EQ(run.receive(),
              "{\"type\":\"worker.session.stopped\",\"sessionId\":\"s-1\",\"profileRequired\":false,\"profileRestored\":true}");
    EXPECT_EQ(run.exitCode(), 0);
}

// Bad input after the bind ends the loop with exit code 0 and not with an exception, unlike the
// refusals before it. A report is expected when a session had started, and it names that session:
// a second start for s-10 still ends with the report for s-9.
TEST(WorkerMain, LoopEndingsAndTheirReports) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, bool>> frames;  // text, isText
        bool breakPipe;
        std::optional<std::string> report;
    };
    const std::string started = "{\"type\":\"session.start\",\"sessionId\":\"s-9\"}";
    const std::string stoppedS9 =
        "{\"type\":\"worker.session.stopped\",\"sessionId\":\"s-9\",\"profileRequired\":false,\"profileRestored\":true}";
    std::string largest = "{\"type\":\"pad\",\"x\":\"";
    // Fills the message to exactly 65536 bytes: 19 of opening text, 65515 of padding and the 2
    // that close it. At this size the worker reads on; one trailing space makes 65537, still valid
    // JSON, and ends the loop.
    largest += std::string(65536 - largest.size() - 2, 'x') + "\"}";
    const Case cases[] = {
        {"invalid JSON after a session start", {{started, true}, {"{nope", true}}, false, stoppedS9},
        {"binary frame from the service", {{started, true}, {"abc", false}}, false, stoppedS9},
        {"text of 65 537 bytes", {{started, true}, {largest + " ", true}}, false, stoppedS9},
        {"second session.start", {{started, true}, {"{\"type\":\"session.start\",\"sessionId\":\"s-10\"}", true}}, false,
         stoppedS9},
        {"broken pipe while idle", {}, true, std::nullopt},
        {"stop without session id before anything", {{"{\"type\":\"session.stop\"}", true}}, false, std::nullopt},
        {"non-object and type-less messages go on; then stop",
         {{"[1]", true}, {"{\"a\":1}", true}, {largest, true}, {started, true}, {"{\"type\":\"session.ended\",\"sessionId\":\"s-9\"}", true}},
         false,
         stoppedS9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerRun run;
        run.start();
        run.bindWorker();
        for (const auto& [text, isText] : c.frames) ASSERT_TRUE(run.send(text, isText));
        if (c.breakPipe) platformPipeIoAccess().cancelAndClose(run.service);
        EXPECT_EQ(run.exitCode(), 0);
        // After breakPipe the test's own end is closed, so there is nothing left to read from.
        if (!c.breakPipe) {
            // The worker has already ended, so its report is waiting in the pipe or was never
            // sent; the short timeout keeps the cases without a report quick.
            EXPECT_EQ(run.receive(1000), c.report);
        }
    }
}

TEST(WorkerMain, StoppingServiceStillBindsThenOnlyRecoveryIsServed) {
    WorkerRun run;
    // Stop pending: the worker still connects and binds, but carries the fact into the loop as
    // serviceStopping.
    run.registered->state = 3;
    std::vector<std::string> seen;
    run.start(kPipeName, [&](InteractiveWorkerState& state, Json message) {
        // Recorded before the message is moved into the dispatcher, which leaves it unusable here.
        seen.push_back(jsonString(&jsonMember(&message, "type")));
        EXPECT_TRUE(state.serviceStopping);
        return dispatchWorkerMessage(state, std::move(message));
    });
    run.bindWorker();
    ASSERT_TRUE(run.send("{\"type\":\"worker.probe\"}"));
    EXPECT_EQ(run.exitCode(), 0);
    EXPECT_EQ(seen, std::vector<std::string>{"worker.probe"});
}

// Checks that the steps of the shutdown run in a fixed order, that one failing step does not keep
// the later ones from running, and which outcomes reach the report as profileRestored.
TEST(WorkerMain, ShutdownOrderAndDisplayRestoreOutcome) {
    struct Case {
        const char* name;
        bool consoleProfile;
        int restore;  // -1 none, 0 fails, 1 succeeds, 2 throws
        bool profileRestored;
    };
    const Case cases[] = {
        {"plain session", false, -1, true},
        {"console profile without owner", true, -1, false},
        {"display v2 restored", false, 1, true},
        {"display v2 restore failed", false, 0, false},
        {"display v2 restore threw", false, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerRun run;
        std::vector<std::string> order;
        std::int32_t timeoutDuringRestore = 0;
        run.start(kPipeName, [&](InteractiveWorkerState& state, Json message) {
            // The id is still empty when the first message arrives, so the hooks are planted
            // before the start is dispatched and are in place for the shutdown.
            if (state.streamSessionId.empty()) {
                state.endStream = [&](bool) { order.push_back("endStream"); };
                state.restoreScales = [&] {
                    order.push_back("scales");
                    // Thrown in every case on purpose: the later steps and the report are still
                    // expected.
                    throw std::runtime_error("scale store");
                };
                state.stopAgent = [&] { order.push_back("stopAgent"); };
                if (c.restore >= 0) {
                    state.restoreDisplayV2 = [&, &s = state](std::int64_t budget) {
                        order.push_back("v2");
                        // Samples the timeout while the restore runs. It must already be down from
                        // the usual 15000 ms to the 5000 ms of kDisplayV2ShutdownReplyTimeoutMs.
                        timeoutDuringRestore = s.v2ReplyTimeoutMs;
                        EXPECT_EQ(budget, 12000);
                        if (c.restore == 2) throw std::runtime_error("restore");
                        return c.restore == 1;
                    };
                }
            }
            return dispatchWorkerMessage(state, std::move(message));
        });
        run.bindWorker();
        ASSERT_TRUE(run.send(c.consoleProfile ? "{\"type\":\"session.start\",\"sessionId\":\"q\",\"consoleProfile\":{}}"
                                              : "{\"type\":\"session.start\",\"sessionId\":\"q\"}"));
        // A worker that cannot take the console refuses the start on its own (stage 10, the
        // missing access) and ends.
        if (c.consoleProfile) {
            EXPECT_EQ(run.receive(), "{\"type\":\"worker.stream.failure\",\"sessionId\":\"q\",\"stage\":10,\"error\":6}");
            EXPECT_EQ(run.receive(),
                      "{\"type\":\"stream.unavailable\",\"sessionId\":\"q\",\"reason\":\"virtual_display_required\"}");
        } else {
            ASSERT_TRUE(run.send("{\"type\":\"session.stop\",\"sessionId\":\"q\"}"));
        }
        const std::optional<std::string> report = run.receive();
        ASSERT_TRUE(report.has_value());
        const Json parsed = parseControlJson(*report);
        // The fallback is the opposite of the expected value, so a member that is missing from the
        // report fails the check instead of passing by default.
        EXPECT_EQ(jsonBool(&jsonMember(&parsed, "profileRequired"), !c.consoleProfile), c.consoleProfile);
        EXPECT_EQ(jsonBool(&jsonMember(&parsed, "profileRestored"), !c.profileRestored), c.profileRestored);
        EXPECT_EQ(run.exitCode(), 0);
        // The display restore sits between the scales and the agent's stop, so the agent is still
        // there while the displays are put back.
        std::vector<std::string> expected = {"endStream", "scales"};
        if (c.restore >= 0) expected.push_back("v2");
        expected.push_back("stopAgent");
        EXPECT_EQ(order, expected);
        if (c.restore >= 0) {
            EXPECT_EQ(timeoutDuringRestore, 5000);
        }
    }
}

// A recovery request whose generation is no lease generation never reaches a profile owner: the
// worker ends and says the profile was not restored.
TEST(WorkerMain, RecoveryRequestsOutsideTheGenerationRangeEndTheWorker) {
    // Below the range, not a whole number, and 2 to the power of 32, one past what a std::uint32_t
    // holds; a plain cast would turn the last one into 0.
    for (const char* generation : {"0", "1.5", "4294967296"}) {
        SCOPED_TRACE(generation);
        WorkerRun run;
        int made = 0;
        run.start(kPipeName, [&](InteractiveWorkerState& state, Json message) {
            // Counts how often an owner is asked for. The hook has to be present, or the worker
            // could refuse for lack of it and the generation would go untested.
            state.makeProfileWorker = [&](const std::string&, std::uint32_t) {
                ++made;
                return std::unique_ptr<NativeStreamProfileWorker>();
            };
            return dispatchWorkerMessage(state, std::move(message));
        });
        run.bindWorker();
        // The raw string keeps both backslashes of each pair, which JSON then reads as one. The
        // generation goes in without quotes, so it arrives as a number.
        ASSERT_TRUE(run.send(std::string(R"({"type":"worker.profile.recover","sessionId":"r-1","deviceInstanceId":"ROOT\\DISPLAY\\0001","generation":)") +
                             generation + R"(,"journalSha256":"","operation":"","workerExited":true})"));
        // No session was started, yet the report carries the request's session id and says that a
        // profile was required.
        EXPECT_EQ(run.receive(),
                  "{\"type\":\"worker.session.stopped\",\"sessionId\":\"r-1\",\"profileRequired\":true,\"profileRestored\":false}");
        EXPECT_EQ(run.exitCode(), 0);
        EXPECT_EQ(made, 0);
    }
}

}  // namespace
}  // namespace host

namespace host {
namespace {

// Runs the same four cases for both observation requests, with the hook of the other request
// planted as a trap: it would answer, and the count would show a request sent to the wrong hook.
TEST(WorkerMain, AProfileObservationIsAnsweredOnlyBeforeASessionAndOnlyWhenItCanBe) {
    struct Case {
        const char* name;
        bool hook;
        std::optional<std::string> answer;
        bool sessionFirst;
        bool answered;
    };
    for (const char* type : {"worker.profile.observe", "worker.profile.retire.observe"}) {
        const bool retirement = std::string(type) == "worker.profile.retire.observe";
        for (const Case& c : {Case{"answered, and again", true, std::string("{\"type\":\"observed\"}"), false, true},
                              Case{"no answer ends the worker", true, std::nullopt, false, false},
                              Case{"a worker that cannot observe", false, std::nullopt, false, false},
                              Case{"after a session", true, std::string("{}"), true, false}}) {
            SCOPED_TRACE(std::string(type) + ": " + c.name);
            WorkerRun run;
            int otherCalls = 0;
            run.start(kPipeName, [&](InteractiveWorkerState& state, Json message) {
                auto& mine = retirement ? state.observeRetirement : state.observeProfile;
                auto& other = retirement ? state.observeProfile : state.observeRetirement;
                // Cleared first so that the case without a hook does not depend on what the worker
                // itself may have put there.
                mine = nullptr;
                if (c.hook) mine = [&](const Json&) { return c.answer; };
                other = [&](const Json&) {
                    ++otherCalls;
                    return std::optional<std::string>("{}");
                };
                // Makes the worker look as if it had accepted a session command, without running
                // one.
                if (c.sessionFirst) state.commandSessionId = "s1";
                return dispatchWorkerMessage(state, std::move(message));
            });
            run.bindWorker();
            const std::string request = std::string("{\"type\":\"") + type + "\"}";
            ASSERT_TRUE(run.send(request));
            if (c.answered) {
                EXPECT_EQ(run.receive(), c.answer);
                // An answered observation does not use the worker up, so the same request must be
                // served a second time.
                ASSERT_TRUE(run.send(request));
                EXPECT_EQ(run.receive(), c.answer) << "served again";
                // The answered worker is still reading and needs a stop; in the other cases it
                // ends by itself.
                ASSERT_TRUE(run.send("{\"type\":\"session.stop\",\"sessionId\":\"\"}"));
            }
            EXPECT_EQ(run.exitCode(), 0);
            EXPECT_EQ(otherCalls, 0);
        }
    }
}

// An expired-console restore is taken only by a worker that has accepted nothing else, and
// only a restore that succeeded keeps the worker reading.
TEST(WorkerMain, AnExpiredConsoleRestoreRunsOnlyInAFreshWorkerAndOnlyASuccessKeepsItReading) {
    // The field calls is how often the restore hook may run, and reads tells whether the next
    // request is still served.
    struct Case {
        const char* name;
        bool hook;
        std::function<bool()> restore;
        bool sessionFirst;
        int calls;
        bool reads;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"restored", true, [] { return true; }, false, 1, true},
             {"not restored", true, [] { return false; }, false, 1, false},
             {"the handler throws", true, []() -> bool { throw std::runtime_error("native_stream_journal_invalid"); },
              false, 1, false},
             {"a worker that cannot restore", false, nullptr, false, 0, false},
             {"after a session", true, [] { return true; }, true, 0, false},
         }) {
        SCOPED_TRACE(c.name);
        WorkerRun run;
        int calls = 0;
        int observed = 0;
        run.start(kPipeName, [&](InteractiveWorkerState& state, Json message) {
            // Gives no answer, which ends the worker. The successful case therefore needs no stop,
            // and a count of 1 proves that the second request was read.
            state.observeRetirement = [&](const Json&) {
                ++observed;
                return std::optional<std::string>();
            };
            if (c.hook)
                state.restoreExpiredConsole = [&](const Json&) {
                    ++calls;
                    return c.restore();
                };
            if (c.sessionFirst) state.commandSessionId = "s1";
            return dispatchWorkerMessage(state, std::move(message));
        });
        run.bindWorker();
        ASSERT_TRUE(run.send("{\"type\":\"worker.profile.expired.restore\"}"));
        // The service's next request is read only by a worker that restored.
        if (c.reads) {
            ASSERT_TRUE(run.send("{\"type\":\"worker.profile.retire.observe\"}"));
        }
        // Holds for the throwing handler too: its exception ends the worker like a failed restore
        // and does not leave the run.
        EXPECT_EQ(run.exitCode(), 0);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(observed, c.reads ? 1 : 0);
    }
}

// A console hand-off, whether it ran or its request was refused, is the last thing the worker
// serves.
TEST(WorkerMain, AConsoleHandOffEndsTheWorker) {
    WorkerRun run;
    std::vector<std::string> seen;
    run.start(kPipeName, [&](InteractiveWorkerState& state, Json message) {
        seen.push_back(jsonString(&jsonMember(&message, "type")));
        return dispatchWorkerMessage(state, std::move(message));
    });
    run.bindWorker();
    // Carries nothing but its type, and still ends the worker.
    ASSERT_TRUE(run.send("{\"type\":\"worker.console.prepare\"}"));
    EXPECT_EQ(run.exitCode(), 0);
    // The result is ignored because the worker has already ended and the write may fail. What
    // counts is that the request never reaches the dispatcher.
    run.send("{\"type\":\"worker.probe\"}");
    EXPECT_EQ(seen, std::vector<std::string>{"worker.console.prepare"});
}

}  // namespace
}  // namespace host
