/*
 * Runs serviceMain against a fake service control manager, recording components and a recording
 * marker, then checks the order of calls, the status reports, the marker's state and the events
 * written. A test usually sets its knobs on components(), calls start(), waits for RUNNING or for
 * a logged call, sends controls through the manager and joins the run before it compares results.
 * The call log and the marker record are shared objects, so they can still be read after the run
 * has destroyed its components and its marker. Time is the platform's tick plus an offset that a
 * test can move, which lets minutes pass without waiting.
 */
#include "host/service/service_main_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "display/recovery/recovery_testing.h"
#include "display/virtual/driver/control_transport_testing.h"
#include "display/virtual/native/native_display_service.h"
#include "foundation/platform/windows_error.h"
#include "host/service/service_main_testing.h"
#include "host/service/tasks_testing.h"

namespace host {
namespace {

using testing::CallLog;
using testing::eventually;
using testing::FakeServiceManager;
using testing::MarkerRecord;
using testing::RecordingMarker;
using testing::RecordingComponents;
using Strings = std::vector<std::string>;

// Keeps the pairs in the order they were written, because some tests read the action at values[0]
// and its stage at values[1].
struct RecordedEvent {
  std::string name;
  std::vector<std::pair<std::string, std::uint64_t>> values;
};

// One service run with recording surroundings; one at a time per process (the service state is
// process-wide).
class ServiceMainTest : public ::testing::Test {
 protected:
  ServiceMainTest() : timeline_(std::make_unique<StartupTimeline>(0)) {}

  // The components the next run builds; knobs are set on it before start().
  RecordingComponents& components() {
    // Made on first use with the log of that moment, so a test that replaces log must also drop
    // next_. The run takes the object over: a reference obtained before start() is good until the
    // run destroys the components, and calling this again after the run took it would make a new
    // object that the run doesn't know.
    if (!next_) next_ = std::make_unique<RecordingComponents>(log);
    return *next_;
  }

  // The callbacks hold this, so the fixture has to outlive the run; the tests join before they
  // return. Knobs read here, such as createEventFails, must be set before the call.
  ServiceMainAccess access() {
    ServiceMainAccess a;
    a.host = manager.access();
    a.events = platformServiceEventAccess();
    // The capture copies the platform's clock before the member is overwritten, so the new
    // function calls the old one and not itself. Adding 600000 to extraTicks, for example, lets
    // the service see ten more minutes at once.
    a.events.tickMs = [this, tick = a.events.tickMs] { return tick() + extraTicks.load(); };
    if (createEventFails) {
      a.events.create = [](bool, std::uint32_t& error) -> ServiceEventPtr {
        error = 8;  // ERROR_NOT_ENOUGH_MEMORY
        return nullptr;
      };
    }
    // Makes sure the factory below has an object to hand over even when the test set no knob. The
    // factory moves it out, so it can serve one run only.
    components();
    a.components = [this]() -> std::unique_ptr<ServiceComponents> { return std::move(next_); };
    // Notes that the marker was asked for, which the QA run must not do, and ties the marker to
    // the shared record that stays readable after the marker is gone.
    a.openMarker = [this]() -> std::unique_ptr<ServiceMarker> {
      markerOpened = true;
      return std::make_unique<RecordingMarker>(marker);
    };
    a.enableEventLog = [this](bool on) { logEnabled = on; };
    a.appendEvent = [this](const char* name, std::vector<OperationalEventValue> values) {
      std::vector<std::pair<std::string, std::uint64_t>> kept;
      for (const auto& v : values) {
        // A value above 32 bits drops its whole pair instead of being cut: 0xFFFFFFFF is kept,
        // 0x100000000 is not. The pairs after a dropped one move up by one index.
        if (v.value <= 0xFFFFFFFFull) kept.emplace_back(v.key, v.value);  // as the writer does
      }
      recordKept(name, kept);
    };
    a.timeline = [this]() -> StartupTimeline& { return *timeline_; };
    return a;
  }

  void start(bool qa = false) {
    // Kept in the fixture for the length of the run, and so that a test can read the same clock as
    // the service through mainAccess_.events.
    mainAccess_ = access();
    manager.start(mainAccess_, u"ZorvaneHost", qa);
  }

  void recordKept(const char* name, std::vector<std::pair<std::string, std::uint64_t>> values) {
    // Events that arrive before the service switches the log on, or in a run that leaves it off,
    // are lost here; the QA test relies on that to see none.
    if (!logEnabled) return;
    std::lock_guard<std::mutex> lock(eventsMutex);
    events.push_back(RecordedEvent{name, std::move(values)});
  }
  std::vector<RecordedEvent> recordedEvents() {
    // The service appends while the test reads, so the caller gets a copy made under the lock and
    // can walk through it without holding up the run.
    std::lock_guard<std::mutex> lock(eventsMutex);
    return events;
  }
  bool hasAction(std::uint64_t action) {
    for (const auto& e : recordedEvents()) {
      for (const auto& [k, v] : e.values) {
        if (k == "action" && v == action) return true;
      }
    }
    return false;
  }

  // Holds the main loop inside a pass until released.
  struct Hold {
    // Set by the test once the service is where it should be held; the next pass clears it, so one
    // arming holds one pass.
    std::atomic<bool> armed{false};
    // Tells the test that the pass has reached its wait. Controls sent from then on pile up until
    // the release.
    std::atomic<bool> holding{false};
    std::promise<void> release;
    // Initialised from release, so it must stay declared after it. The promise can be fulfilled
    // once, which makes a Hold good for a single hold.
    std::shared_future<void> released{release.get_future().share()};
  };
  void armHold(RecordingComponents& c) {
    // Only installs the hook, and has to be done before start(); nothing is held until armed is
    // set. It takes the place of any other onPass, and its own shared pointer keeps the Hold alive
    // as long as the components have the hook.
    c.onPass = [h = hold_] {
      // The exchange tests and clears in one step, so later passes run through even while the test
      // is still looking at the flags.
      if (h->armed.exchange(false)) {
        h->holding = true;
        h->released.wait();
      }
    };
  }

  std::shared_ptr<MarkerRecord> marker = std::make_shared<MarkerRecord>();
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::unique_ptr<RecordingComponents> next_;
  std::unique_ptr<StartupTimeline> timeline_;
  FakeServiceManager manager;
  ServiceMainAccess mainAccess_;
  std::atomic<bool> markerOpened{false};
  std::atomic<bool> logEnabled{false};
  bool createEventFails = false;
  std::atomic<std::uint64_t> extraTicks{0};  // added to the service's tick
  std::mutex eventsMutex;
  std::vector<RecordedEvent> events;
  std::shared_ptr<Hold> hold_ = std::make_shared<Hold>();
};

TEST_F(ServiceMainTest, StopRunsTheStopOrderAndLeavesACleanMarker) {
  std::promise<void> proceed;
  std::atomic<bool> stopping{false};
  // Keeps the stop from running on until the test lets it. Without this the run could write state
  // 0 before the test has read state 2 below.
  components().beforeStop = [&, f = proceed.get_future().share()] {
    stopping = true;
    f.wait();
  };
  start();
  ASSERT_TRUE(manager.waitForState(kServiceRunning));
  EXPECT_EQ(marker->state.load(), kMarkerRunning);
  EXPECT_EQ(manager.control(kServiceControlStop), 0u);
  // The handler marks the stop before the loop even wakes.
  EXPECT_EQ(marker->state.load(), kMarkerStopRequested);
  ASSERT_TRUE(eventually([&] { return stopping.load(); }));
  proceed.set_value();
  ASSERT_TRUE(manager.join());
  EXPECT_EQ(manager.error(), "");
  EXPECT_EQ(marker->state.load(), kMarkerStopped);
  EXPECT_FALSE(marker->open.load()) << "closed at the end";

  const Strings startOrder = {"setDisplayV2(true)", "initBrokerStatus", "keepHostNames", "startBrokerStatusServer",
                              "createCatalog", "startNativeResetServer", "startAutologon",
                              "startSpoolerRecovery", "startUsbDriverCheck",
                              "startDisplayChangeWatch", "startPendingConnectionWatcher"};
  const Strings stopOrder = {"stopAutologon", "destroyNativeResetServer", "stopCatalog",
                             "markBrokerServiceStopped", "destroyPendingConnectionWatcher",
                             "stopAndDestroyAgent", "destroyBridge", "destroyCatalog",
                             "destroyBrokerStatusServer", "stopNativeDisplayService",
                             "endDisplayChangeWatch", "joinUsbDriverCheck",
                             "joinSpoolerRecovery", "releaseAutologon"};
  Strings expected = startOrder;
  expected.insert(expected.end(), stopOrder.begin(), stopOrder.end());
  Strings prefixes = expected;
  // The log also holds calls made on each pass, such as nativeMaintenanceTick, whose number
  // depends on timing. Filtering by the expected names leaves those out and still shows a wrong
  // order or a call made twice.
  EXPECT_EQ(log->only(prefixes), expected);

  const auto reports = manager.reports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].currentState, kServiceStartPending);
  // Nothing is accepted while starting, so the manager can't deliver a STOP before the stop event
  // exists.
  EXPECT_EQ(reports[0].controlsAccepted, 0u);
  EXPECT_EQ(reports[1].currentState, kServiceRunning);
  // 0x85 is STOP (0x01), SHUTDOWN (0x04) and SESSIONCHANGE (0x80) together.
  EXPECT_EQ(reports[1].controlsAccepted, 0x85u);
  EXPECT_EQ(reports[2].currentState, kServiceStopPending);
  EXPECT_EQ(reports[2].waitHint, 60000u);
  EXPECT_EQ(reports[3].currentState, kServiceStopped);
  EXPECT_EQ(reports[3].win32ExitCode, 0u);
  for (const auto& r : reports) {
    // 0x10 is a service that runs in a process of its own.
    EXPECT_EQ(r.serviceType, 0x10u);
    EXPECT_EQ(r.checkPoint, 0u);
  }
  EXPECT_TRUE(hasAction(218));
  bool running = false;
  for (const auto& e : recordedEvents()) running = running || e.name == "serviceState";
  EXPECT_TRUE(running);
}

// Windows may end the process as soon as the service reports STOPPED, so that report comes
// after everything else of the run: helper threads joined, watches ended, marker closed (and its
// crash filter withdrawn), every object destroyed.
TEST_F(ServiceMainTest, StoppedIsReportedLastOnEveryWayOut) {
  struct Case {
    const char* name;
    const char* throwIn;  // a start-up call that fails
    bool eventsFail;
    std::uint32_t exitCode;
    Strings doneBefore;
  };
  // The three ways out differ in their exit code: 0 after a STOP, 1066 when a start-up call
  // throws, and the Windows error itself (8) when the events can't be made. The second list
  // doesn't ask for endDisplayChangeWatch, because starting that watch is what failed.
  const Case cases[] = {
      {"clean stop", "", false, 0,
       {"endDisplayChangeWatch", "joinUsbDriverCheck", "joinSpoolerRecovery", "releaseAutologon", "destroyed"}},
      {"failure during start-up", "startDisplayChangeWatch", false, 1066,
       {"joinUsbDriverCheck", "joinSpoolerRecovery", "releaseAutologon", "destroyed"}},
      {"events that cannot be created", "", true, 8, {"destroyed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own log and marker record, so that calls of the case before can't satisfy
    // this one. The components are dropped with them because they hold the log they were made
    // with.
    log = std::make_shared<CallLog>();
    marker = std::make_shared<MarkerRecord>();
    next_.reset();
    components().throwIn = c.throwIn;
    createEventFails = c.eventsFail;
    Strings atStopped;
    // This and the exit code start with values that fail the checks, so a run that never reports
    // STOPPED is noticed.
    bool markerOpenAtStopped = true;
    std::uint32_t exitCode = 0xFFFFFFFF;
    FakeServiceManager run;
    // Takes its copy while the STOPPED report is being made. Looking only after join() couldn't
    // tell a call made before the report from one made after it.
    run.onReport = [&](const ServiceStatusProcess& status) {
      if (status.currentState != kServiceStopped) return;
      atStopped = log->calls();
      markerOpenAtStopped = marker->open.load();
      exitCode = status.win32ExitCode;
    };
    mainAccess_ = access();
    // access() fills in the fixture's manager; this case runs under its own, whose reports begin
    // empty.
    mainAccess_.host = run.access();
    run.start(mainAccess_, u"ZorvaneHost", false);
    // Only the clean case reaches RUNNING and needs a STOP. The other two end by themselves, and
    // waiting for RUNNING would fail.
    if (std::string(c.throwIn).empty() && !c.eventsFail) {
      ASSERT_TRUE(run.waitForState(kServiceRunning));
      run.control(kServiceControlStop);
    }
    ASSERT_TRUE(run.join());
    EXPECT_EQ(exitCode, c.exitCode);
    EXPECT_FALSE(markerOpenAtStopped) << "the marker closes before STOPPED";
    for (const std::string& call : c.doneBefore) {
      EXPECT_NE(std::find(atStopped.begin(), atStopped.end(), call), atStopped.end()) << call << " after STOPPED";
    }
    // The log after the run has ended must equal the copy taken at STOPPED; one more entry means
    // that work was done after the report.
    EXPECT_EQ(log->calls(), atStopped) << "nothing after STOPPED";
    EXPECT_EQ(run.reports().back().currentState, kServiceStopped);
  }
}

// A request to end the process (SIGTERM on Linux) during start-up, before the service accepts
// STOP and before its stop event exists, is delivered once the service runs: it stops.
TEST_F(ServiceMainTest, ATerminationRequestDuringStartUpStopsTheServiceOnceItRuns) {
  // Filled when the service main sets up its termination watch, and called by the test as the
  // system would on a request to end.
  std::function<void()> terminate;
  ServiceMainAccess a = access();
  a.events.watchTermination = [&terminate](std::function<void()> callback) -> std::shared_ptr<void> {
    terminate = std::move(callback);
    // Any non-null pointer will do as the watch's handle; there is nothing behind it to release.
    return std::make_shared<int>(0);
  };
  // Opening the marker serves as a moment inside start-up. The watch must already be set up by
  // then: an empty std::function would throw std::bad_function_call here, the request would be
  // lost, and the join below would run out of time.
  a.openMarker = [this, &terminate]() -> std::unique_ptr<ServiceMarker> {
    terminate();  // while START_PENDING
    return std::make_unique<RecordingMarker>(marker);
  };
  mainAccess_ = a;
  manager.start(mainAccess_, u"ZorvaneHost", false);
  // The test sends no STOP itself, so the run can end only through the request kept from start-up.
  ASSERT_TRUE(manager.join(std::chrono::seconds(10))) << "the service kept running";
  Strings states;
  for (const auto& r : manager.reports()) states.push_back(std::to_string(r.currentState));
  EXPECT_EQ(states, (Strings{"2", "4", "3", "1"})) << "START_PENDING, RUNNING, STOP_PENDING, STOPPED";
  EXPECT_EQ(marker->state.load(), kMarkerStopped);
}

TEST_F(ServiceMainTest, SixtyFiveSessionChangesQueueSixtyFourWithTheLastForAnUnknownSession) {
  RecordingComponents& c = components();
  c.credentialStored = true;
  armHold(c);
  start();
  ASSERT_TRUE(manager.waitForState(kServiceRunning));
  ASSERT_TRUE(eventually([&] { return log->contains("markRegistrationActive"); }));
  // The counter belongs to the process and keeps what earlier tests added, so only the difference
  // means anything.
  const std::uint64_t before = hostChangeCounters().sessionChanges;
  // Armed after the registration is active, so that a later pass is held. While it waits the queue
  // isn't drained and all 65 changes meet in it.
  hold_->armed = true;
  ASSERT_TRUE(eventually([&] { return hold_->holding.load(); }));
  for (std::uint32_t i = 1; i <= 65; ++i) EXPECT_EQ(manager.control(kServiceControlSessionChange, i, 100 + i), 0u);
  EXPECT_EQ(hostChangeCounters().sessionChanges - before, 65u);
  hold_->release.set_value();
  ASSERT_TRUE(eventually([&] { return log->contains("bridgeHandleSessionChanges(64)"); }));
  manager.control(kServiceControlStop);
  ASSERT_TRUE(manager.join());
  Strings expected;
  // Changes 1 to 63 keep their own sessions, 101 to 163. The 65th finds the queue full and
  // overwrites entry 64, which was (64,164): it keeps its event number 65 but gets session
  // 0xFFFFFFFF, printed as 4294967295.
  for (std::uint32_t i = 1; i <= 63; ++i) {
    expected.push_back("change(" + std::to_string(i) + "," + std::to_string(100 + i) + ")");
  }
  expected.push_back("change(65,4294967295)");
  EXPECT_EQ(log->only({"change("}), expected);
  EXPECT_EQ(log->only({"catalogCancelOperation"}).size(), 1u) << "duty 1 cancels the catalog";
}

// A lock of the streaming session makes duty 1 stop the session and wait for the worker's stop
// report, up to 15 s: the pass is held up that long. The driver lease (15 s, renewed by each
// maintenance tick) is modelled on the service's clock; its renewals must go on while the stop
// waits, never 15 s apart.
TEST_F(ServiceMainTest, ASessionsStopThatHoldsUpThePassDoesNotHoldUpTheLeaseRenewal) {
  constexpr std::uint64_t kLeaseMs = 15000;
  constexpr std::uint64_t kStopWaitMs = 15000;
  RecordingComponents& c = components();
  c.credentialStored = true;
  std::mutex mutex;
  std::condition_variable renewed;
  std::vector<std::uint64_t> renewals;
  // The service's own clock with the added offset, so renewals are measured in the same time that
  // the keeper judges lateness by.
  const auto now = [this] { return mainAccess_.events.tickMs(); };
  // Called from the main loop and, while that is held up, from the keeper's thread; the mutex
  // guards the list and pairs with the wait below.
  c.onPass = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    renewals.push_back(now());
    renewed.notify_all();
  };
  std::atomic<bool> stopped{false};
  // Runs on the main loop and blocks it, as a session's slow stop would, so renewals during this
  // time can come only from the keeper.
  c.onSessionChanges = [&] {
    // The stop report comes after kStopWaitMs; the clock moves in steps of 500 ms, and each step
    // that leaves the lease renewed long enough ago waits (bounded) for a renewal.
    bool renewing = true;
    // Thirty steps of 500 ms make up the 15 s. They pass almost at once in real time, which is why
    // the clock must sometimes wait for the keeper's thread.
    for (std::uint64_t waited = 0; waited < kStopWaitMs; waited += 500) {
      extraTicks += 500;
      std::unique_lock<std::mutex> lock(mutex);
      // Once the last renewal is 3000 ms old the keeper is due, and the clock stands until it has
      // renewed; otherwise the clock would outrun a keeper that works properly. After one wait has
      // timed out no further step waits, since more than twenty waits of 5 s would exceed the 60 s
      // allowed below.
      if (renewing && now() - renewals.back() >= kMaintenanceLateMs)
        renewing = renewed.wait_for(lock, std::chrono::seconds(5),
                                    [&] { return now() - renewals.back() < kMaintenanceLateMs; });
    }
    stopped = true;
  };
  mainAccess_ = access();
  // The interval is real waiting time, while lateness is read from the moved clock. At 5 ms the
  // keeper notices a late tick quickly; at the usual 1000 ms each wait above could take a second.
  mainAccess_.maintenanceKeeperIntervalMs = 5;
  manager.start(mainAccess_, u"ZorvaneHost", false);
  ASSERT_TRUE(manager.waitForState(kServiceRunning));
  ASSERT_TRUE(eventually([&] { return log->contains("markRegistrationActive"); }));
  // The value Windows gives for a locked session (WTS_SESSION_LOCK).
  constexpr std::uint32_t kSessionLock = 7;
  manager.control(kServiceControlSessionChange, kSessionLock, 1);
  ASSERT_TRUE(eventually([&] { return stopped.load(); }, std::chrono::seconds(60)));
  const std::uint64_t stopEnded = now();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return renewals.back() >= stopEnded;
  })) << "the main loop ticks again after the stop";
  manager.control(kServiceControlStop);
  ASSERT_TRUE(manager.join());
  std::lock_guard<std::mutex> lock(mutex);
  std::uint64_t longest = 0;
  for (std::size_t i = 1; i < renewals.size(); ++i) longest = std::max(longest, renewals[i] - renewals[i - 1]);
  EXPECT_LT(longest, kLeaseMs) << "the lease lapsed: renewed " << longest << " ms after the one before";
  // The clock moves 500 ms at a time, so a tick that is 2999 ms old at one step is 3499 ms old at
  // the next, when the keeper first finds it late.
  EXPECT_LE(longest, kMaintenanceLateMs + 500);
}

TEST_F(ServiceMainTest, ReloadDropsQueuedChangesAndRegistersAgain) {
  RecordingComponents& c = components();
  c.credentialStored = true;
  armHold(c);
  start();
  ASSERT_TRUE(manager.waitForState(kServiceRunning));
  ASSERT_TRUE(eventually([&] { return log->contains("markRegistrationActive"); }));
  hold_->armed = true;
  ASSERT_TRUE(eventually([&] { return hold_->holding.load(); }));
  // The change and the reload both arrive during the held pass, so the loop finds them together.
  // The reload wins, and the queued change must not reach the bridge of either registration.
  manager.control(kServiceControlSessionChange, 5, 1);
  manager.control(kServiceControlReload);
  manager.control(kServiceControlInterrogate);  // changes nothing
  hold_->release.set_value();
  ASSERT_TRUE(eventually([&] { return log->only({"markRegistrationActive"}).size() == 2; }));
  manager.control(kServiceControlStop);
  ASSERT_TRUE(manager.join());
  EXPECT_TRUE(log->only({"bridgeHandleSessionChanges", "change("}).empty());
  // The first three calls are the registration at the start. The reload then marks it inactive,
  // cancels the catalog and stops the agent before the objects are released, and only after that
  // loads the credential again.
  EXPECT_EQ(log->only({"markRegistrationInactive", "catalogCancelOperation",
                       "stopAgentUnderRegistrationMutex", "releaseServiceObjects",
                       "loadCredential", "createBridge", "createAndStartAgent"}),
            (Strings{"loadCredential", "createBridge", "createAndStartAgent",
                     "markRegistrationInactive", "catalogCancelOperation",
                     "stopAgentUnderRegistrationMutex", "releaseServiceObjects", "loadCredential",
                     "createBridge", "createAndStartAgent"}));
}

// The watcher's commit and the broker's refusal of the running token both ask the loop to look at
// the stored registration: it reloads only when that is another one than it runs on.
TEST_F(ServiceMainTest, ACommittedApprovalOrARefusedTokenReloadsOnlyWhenTheStoredRegistrationChanged) {
  RecordingComponents& c = components();
  c.credentialStored = true;
  start();
  ASSERT_TRUE(manager.waitForState(kServiceRunning));
  ASSERT_TRUE(eventually([&] { return log->contains("markRegistrationActive"); }));
  // Calls the callback the service gave to the pending connection watcher. The stored registration
  // counts as unchanged at this point, so the loop must compare and leave everything running.
  c.notifyPendingConnection();
  ASSERT_TRUE(eventually([&] { return log->contains("storedRegistrationChanged"); }));
  // Set before the request, because the loop may make its comparison as soon as it is woken.
  c.registrationChanged = true;
  requestRegistrationCheck();
  ASSERT_TRUE(eventually([&] { return log->only({"markRegistrationActive"}).size() == 2; }));
  manager.control(kServiceControlStop);
  ASSERT_TRUE(manager.join());
  // Two comparisons stand in a row with no teardown between them: the first found no change, the
  // second found one and led to the reload.
  EXPECT_EQ(log->only({"markRegistrationInactive", "stopAgentUnderRegistrationMutex", "releaseServiceObjects",
                       "loadCredential", "storedRegistrationChanged", "createAndStartAgent"}),
            (Strings{"loadCredential", "createAndStartAgent", "storedRegistrationChanged", "storedRegistrationChanged",
                     "markRegistrationInactive", "stopAgentUnderRegistrationMutex", "releaseServiceObjects",
                     "loadCredential", "createAndStartAgent"}));
}

// A writer's temporary too young to go at the start (its writer stopped by a crash just before)
// goes while the service runs: the sweep comes again once as long as the leftover age has passed.
TEST_F(ServiceMainTest, TheWritersLeftoversAreSweptAgainWhileTheServiceRuns) {
  RecordingComponents& c = components();
  start();
  ASSERT_TRUE(manager.waitForState(kServiceRunning));
  const auto passes = [&] { return log->only({"nativeMaintenanceTick"}).size(); };
  const std::size_t before = passes();
  // The control sets the wake event, so the next pass comes at once and not after the loop's 1000
  // ms wait. Counting the maintenance ticks shows that the service has moved on.
  manager.control(kServiceControlHostCheck);
  ASSERT_TRUE(eventually([&] { return passes() > before; }));
  EXPECT_EQ(c.leftoverSweeps.load(), 0);
  // Moves the clock by the full sweep interval in one step; the offset stays, so the following
  // check runs at about the same time and must not sweep again.
  extraTicks = kWriterLeftoverSweepMs;
  manager.control(kServiceControlHostCheck);
  EXPECT_TRUE(eventually([&] { return c.leftoverSweeps.load() == 1; }));
  const std::size_t after = passes();
  manager.control(kServiceControlHostCheck);
  ASSERT_TRUE(eventually([&] { return passes() > after; }));
  EXPECT_EQ(c.leftoverSweeps.load(), 1) << "not again until the age has passed once more";
  manager.control(kServiceControlStop);
  ASSERT_TRUE(manager.join());
}

TEST_F(ServiceMainTest, HostCheckMakesTheAgentAnnounceCapabilities) {
  components().credentialStored = true;
  start();
  ASSERT_TRUE(manager.waitForState(kServiceRunning));
  ASSERT_TRUE(eventually([&] { return log->contains("markRegistrationActive"); }));
  manager.control(kServiceControlHostCheck);
  ASSERT_TRUE(eventually([&] { return log->contains("agentRefreshCapabilities"); }));
  EXPECT_TRUE(log->contains("requestPrintReadinessRefresh"));
  // This run ends by SHUTDOWN instead of STOP and must come to the same STOPPED report.
  manager.control(kServiceControlShutdown);
  ASSERT_TRUE(manager.join());
  EXPECT_EQ(manager.reports().back().currentState, kServiceStopped);
}

TEST_F(ServiceMainTest, QaRunWritesNoEventsOpensNoMarkerAndStillStops) {
  start(/*qa=*/true);
  ASSERT_TRUE(manager.waitForState(kServiceRunning));
  // Sent to show that a QA run does nothing with them: the call list below has no entry for a
  // session change or a reload.
  manager.control(kServiceControlSessionChange, 1, 1);
  manager.control(kServiceControlReload);
  manager.control(kServiceControlStop);
  ASSERT_TRUE(manager.join());
  EXPECT_FALSE(markerOpened.load());
  EXPECT_FALSE(logEnabled.load());
  EXPECT_TRUE(recordedEvents().empty());
  // Compares the whole log without a filter. Of the start-up calls only the first two are made,
  // yet the stop order runs in full, which works because the stop and destroy calls accept objects
  // that were never created.
  EXPECT_EQ(log->calls(),
            (Strings{"setDisplayV2(false)", "initBrokerStatus", "stopAutologon",
                     "destroyNativeResetServer", "stopCatalog", "markBrokerServiceStopped",
                     "destroyPendingConnectionWatcher", "stopAndDestroyAgent", "destroyBridge",
                     "destroyCatalog", "destroyBrokerStatusServer", "stopNativeDisplayService",
                     "endDisplayChangeWatch", "joinUsbDriverCheck", "joinSpoolerRecovery",
                     "releaseAutologon", "destroyed"}));
  EXPECT_EQ(manager.reports().back().currentState, kServiceStopped);
  EXPECT_EQ(manager.reports().back().win32ExitCode, 0u);
}

TEST_F(ServiceMainTest, AFailureDuringStartUpStopsWithCode1066AndMarksTheMarker) {
  components().throwIn = "startNativeResetServer";
  start();
  ASSERT_TRUE(manager.join());
  const auto reports = manager.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().currentState, kServiceStopped);
  EXPECT_EQ(reports.back().win32ExitCode, 1066u);
  // The failure comes before the service is ready, so the manager must not be told RUNNING at any
  // time.
  for (const auto& r : reports) EXPECT_NE(r.currentState, kServiceRunning);
  EXPECT_EQ(marker->state.load(), kMarkerFailed);
  EXPECT_EQ(marker->crashFlag.load(), 1u);
  EXPECT_EQ(marker->code.load(), 1066u);
  // The stop order is run after a failed start as well, so that helper threads already started are
  // joined.
  EXPECT_TRUE(log->contains("joinSpoolerRecovery"));
}

TEST_F(ServiceMainTest, DutyFailuresAreCountedAndTheLoopGoesOn) {
  RecordingComponents& c = components();
  c.credentialStored = true;
  c.throwIn = "duty4";
  start();
  ASSERT_TRUE(manager.waitForState(kServiceRunning));
  // A second call of the same duty proves that the exception of the first ended neither the loop
  // nor the service.
  ASSERT_TRUE(eventually([&] { return log->only({"duty4"}).size() >= 2; }));
  manager.control(kServiceControlStop);
  ASSERT_TRUE(manager.join());
  EXPECT_EQ(manager.reports().back().win32ExitCode, 0u);
  int reportsOf219 = 0;
  for (const auto& e : recordedEvents()) {
    // The stage carries the number of the duty that failed, here 4. At least two failures
    // happened, but just one event may appear.
    if (!e.values.empty() && e.values[0] == std::make_pair(std::string("action"), std::uint64_t{219})) {
      ++reportsOf219;
      EXPECT_EQ(e.values[1], std::make_pair(std::string("stage"), std::uint64_t{4}));
    }
  }
  EXPECT_EQ(reportsOf219, 1) << "first failure reported, then quiet within 60 s";
}

TEST_F(ServiceMainTest, MissingAndBrokenCredentialsAreRetriedEveryPass) {
  RecordingComponents& c = components();
  // A credential that can't be used is told apart from a missing one by the reason given to the
  // broker status: credentials_unavailable here, unregistered in the next test.
  c.credentialThrows = true;
  start();
  ASSERT_TRUE(manager.waitForState(kServiceRunning));
  ASSERT_TRUE(eventually(
      [&] { return log->only({"markBrokerUnregistered(credentials_unavailable)"}).size() >= 2; }));
  manager.control(kServiceControlStop);
  ASSERT_TRUE(manager.join());
  EXPECT_TRUE(log->contains("releaseServiceObjects"));
  EXPECT_FALSE(log->contains("createBridge"));
}

TEST_F(ServiceMainTest, NoCredentialMeansUnregistered) {
  start();
  // The registration is tried by the main loop, which starts after RUNNING was reported, so this
  // wait also ensures that the STOP below is accepted.
  ASSERT_TRUE(eventually([&] { return log->contains("markBrokerUnregistered(unregistered)"); }));
  manager.control(kServiceControlStop);
  ASSERT_TRUE(manager.join());
}

TEST_F(ServiceMainTest, AHeldReservationKeepsTheLeaseDuringTheStop) {
  components().reservation = true;
  start();
  ASSERT_TRUE(manager.waitForState(kServiceRunning));
  manager.control(kServiceControlStop);
  ASSERT_TRUE(manager.join());
  // The heartbeat repeats while the stop goes on, so its count isn't fixed. What matters is that
  // the first one comes directly after stopAutologon, before anything slow could let the lease run
  // out.
  const Strings order = log->only({"virtualDisplayHeartbeat", "stopAutologon", "destroyBridge"});
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "stopAutologon");
  EXPECT_EQ(order[1], "virtualDisplayHeartbeat") << "the watchdog's first call is synchronous";
}

// The native display service of a run whose driver keeps every request, cancelled ones too: in
// memory, with the driver's calls shortened.
NativeDisplayServiceAccess hungDriverDisplayAccess(virtual_display::driver::testing::FakeOverlappedDriver& driver,
                                                   std::shared_ptr<std::optional<std::string>> runtime,
                                                   virtual_display::driver::ControlCallTimings timings) {
  NativeDisplayServiceAccess a;
  // The clocks stand still: a time-out in this setup comes from the transport's own timings and
  // not from these values.
  a.tick = [] { return std::uint64_t{100000}; };
  a.processId = 4212;
  a.readConfig = [] {
    return parseControlJson(
        R"({"enabled":true,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001"})");
  };
  // The transport refers to the driver, which therefore has to outlive the service built from this
  // access.
  a.openTransport = [&driver, timings](const std::string&) {
    return virtual_display::driver::testing::fakeOverlappedTransport(driver, timings);
  };
  a.loadOwner = [] { return testing::ownerRecord(0x6000000000000011ULL); };
  a.runtimeFile.read = [runtime] { return *runtime; };
  // Replaces the text only when it is still what the caller read before, and otherwise returns
  // false and leaves it as it is.
  a.runtimeFile.replace = [runtime](const std::optional<std::string>& expected, const std::string& text) {
    if (expected != *runtime) return false;
    *runtime = text;
    return true;
  };
  a.writeState = [](const std::string&, bool) { return true; };
  a.steadyMs = [] { return std::int64_t{50000}; };
  return a;
}

// The service control manager's stop ends the run within the wait hint it was given while the
// display driver hangs: the maintenance tick gives up on the driver after one call's time-outs
// and asks it nothing more, and the stop order's own call into the native display service ends
// too. The driver's time-outs and the hint are the real ones divided by 10: a stop that waited on
// the driver for a second call would outlast the hint, and the half of it left over is room for a
// machine whose every core is busy.
TEST_F(ServiceMainTest, AStopEndsTheRunWhileTheDisplayDriverHangs) {
  using virtual_display::driver::testing::FakeOverlappedDriver;
  constexpr std::uint32_t kScale = 10;
  // Two calls that run into their full time-outs last longer than the hint. A stop that ends
  // within the hint has therefore waited for one call at most.
  static_assert(2 * (virtual_display::driver::kControlCallTimeoutMs + virtual_display::driver::kControlCancelGraceMs) >
                kServiceStopWaitHintMs);
  const virtual_display::driver::ControlCallTimings timings{virtual_display::driver::kControlCallTimeoutMs / kScale,
                                                            virtual_display::driver::kControlCancelGraceMs / kScale};
  const auto hint = std::chrono::milliseconds(kServiceStopWaitHintMs / kScale);
  FakeOverlappedDriver driver(FakeOverlappedDriver::Mode::keepsEverything);
  auto runtime = std::make_shared<std::optional<std::string>>();
  auto display = std::make_shared<NativeDisplayService>(hungDriverDisplayAccess(driver, runtime, timings));
  RecordingComponents& c = components();
  // Both hooks own the display service together with the test, so it lives as long as the
  // components can call it.
  c.onPass = [display] { display->maintenanceTick(); };
  c.onStopNativeDisplayService = [display] { display->stop(); };
  start();
  ASSERT_TRUE(manager.waitForState(kServiceRunning));
  // STOP must arrive when a request is already stuck in the driver; sent earlier, it could end the
  // run without testing the hang.
  ASSERT_TRUE(eventually([&] { return !driver.seen().empty(); })) << "a tick reached the driver";
  const auto asked = std::chrono::steady_clock::now();
  manager.control(kServiceControlStop);
  // Waits well beyond the scaled hint of 6000 ms, so that a stop that is merely too slow is
  // reported with its time and not taken for one that never ends.
  const bool ended = manager.join(std::chrono::milliseconds(20000));
  const auto took = std::chrono::steady_clock::now() - asked;
  if (!ended) {
    driver.release();  // so that the run can end after all
    manager.join();
  }
  ASSERT_TRUE(ended) << "the stop waited on the hung driver";
  EXPECT_LT(took, hint) << "the stop outlasted its wait hint";
  EXPECT_EQ(manager.reports().back().currentState, kServiceStopped);
  EXPECT_TRUE(log->contains("stopNativeDisplayService"));
  EXPECT_EQ(display->failureReason(), "controller_start_failed");
  const auto seen = driver.seen();
  EXPECT_EQ(seen.size(), 1u) << "the render preference's protocol query; nothing waits on the driver after it";
  for (const auto& request : seen) {
    EXPECT_TRUE(request.cancelled);
    // With overlapped requests the driver may write to the buffers until the request completes,
    // even after a cancel. They must stay allocated while it is pending.
    EXPECT_FALSE(request.freedWhilePending);
  }
  display.reset();
}

TEST_F(ServiceMainTest, EventsThatCannotBeCreatedStopWithTheWindowsError) {
  createEventFails = true;
  start();
  ASSERT_TRUE(manager.join());
  const auto reports = manager.reports();
  // Only START_PENDING and STOPPED: without its events the service can't run or take a stop, so it
  // goes straight from one to the other.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].currentState, kServiceStopped);
  EXPECT_EQ(reports[1].win32ExitCode, 8u);
  // The marker is closed as it is, so the file still says running, unlike a failed start-up call,
  // which writes the failure state.
  EXPECT_EQ(marker->state.load(), kMarkerRunning);
  EXPECT_TRUE(marker->closedWithoutWriting.load());
}

TEST_F(ServiceMainTest, AHandlerThatCannotRegisterReportsNothing) {
  manager.registerFails = true;
  start();
  ASSERT_TRUE(manager.join());
  // Without a registered handler there is no status handle to report with, so the run just ends.
  EXPECT_TRUE(manager.reports().empty());
}

TEST_F(ServiceMainTest, StartupTimingIsReportedOnceWhenReady) {
  // Marked ready before the run starts. The clock isn't moved here, so the report has to come from
  // readiness and not from the long wait of kStartupReportAfterMs.
  timeline_->mark(StartupTimeline::readyMs, 1234);
  start();
  ASSERT_TRUE(manager.waitForState(kServiceRunning));
  ASSERT_TRUE(eventually([&] { return hasAction(274); }));
  manager.control(kServiceControlStop);
  ASSERT_TRUE(manager.join());
  int count = 0;
  for (const auto& e : recordedEvents()) {
    if (e.values.empty() || e.values[0].second != 274) continue;
    ++count;
    EXPECT_EQ(e.values, (std::vector<std::pair<std::string, std::uint64_t>>{
                            {"action", 274}, {"stage", 1}, {"ok", 1}, {"uptimeMs", 0},
                            {"readyMs", 1234}}));
  }
  EXPECT_EQ(count, 1);
}

TEST(RunService, RefusesBadNamesAndReportsADispatcherFailure) {
  // One name for each rule: empty, one character over the limit of 64, a space, a hyphen, and a
  // letter outside ASCII.
  for (const std::u16string& name :
       {std::u16string(), std::u16string(65, u'a'), std::u16string(u"Zorvane Host"),
        std::u16string(u"Zorvane-Host"), std::u16string(u"\u00e9")}) {
    // Left empty on purpose: the name must be checked before anything in it is called. Calling an
    // empty std::function would throw std::bad_function_call, which the handler below doesn't
    // catch.
    ServiceMainAccess access;
    try {
      runService(access, name, false);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid host service name");
    }
  }
  FakeServiceManager manager;
  manager.dispatcherFails = true;
  ServiceMainAccess access;
  access.host = manager.access();
  try {
    // Exactly 64 characters is the longest name allowed, so this call passes the check and reaches
    // the failing dispatcher.
    runService(access, std::u16string(64, u'Z'), false);
    ADD_FAILURE() << "dispatcher failure not reported";
  } catch (const WindowsOperationError& e) {
    EXPECT_EQ(e.code, 1063u);
    EXPECT_STREQ(e.what(), "Start Windows service dispatcher (Windows 1063)");
  }
}

}  // namespace
}  // namespace host
