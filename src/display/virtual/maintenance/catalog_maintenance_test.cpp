/*
 * Tests the gate, the operation thread and the exchange with a worker, using a scripted worker.
 * Some tests put an operation into the shared state by hand to examine stop and cancel; others
 * start one through consider and wait with settled until its thread has cleared the slot.
 * CatalogWorld feeds runServiceCatalog its replies, clock and session answers, so tables of cases
 * can be compared with the outcome, the frames sent and the calls to begin.
 */
#include "display/virtual/maintenance/catalog_maintenance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "display/virtual/display_worker_testing.h"
#include "foundation/platform/thread_start_testing.h"
#include "foundation/platform/windows_error.h"

namespace host {
namespace {

// Serves tests that never call consider; the constructor just needs a runner.
CatalogRunner idleRunner() {
  return [](const std::shared_ptr<CatalogOperation>&, const std::function<bool()>&) { return CatalogOutcome{}; };
}

// Starts a runner thread holding one operation; `ignoreCancel` keeps it past any cancel.
void startHeldOperation(CatalogMaintenance& runner, std::promise<void>& finish, bool ignoreCancel,
                        std::atomic<int>& cancels) {
  auto operation = std::make_shared<CatalogOperation>();
  // Held by shared_ptr, so a detached thread can still wait on it after this function has
  // returned.
  auto finished = std::make_shared<std::shared_future<void>>(finish.get_future().share());
  // The hook refers to the caller's promise and counter, which must live as long as it can be
  // called. A promise can be fulfilled once, so without ignoreCancel a second call would throw
  // std::future_error.
  operation->cancel = [&cancels, finish = &finish, ignoreCancel] {
    ++cancels;
    if (!ignoreCancel) finish->set_value();
  };
  {
    // In place before the thread starts, so the thread cannot clear the slot too early.
    std::lock_guard<std::mutex> lock(runner.shared()->mutex);
    runner.shared()->operation = operation;
  }
  // Goes into the object's own thread slot, so stop joins or detaches it as if consider had
  // started it.
  runner.thread() = std::thread([shared = runner.shared(), finished] {
    finished->wait();
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->operation.reset();
    shared->changed.notify_all();
  });
}

// The hook fulfils the promise, the thread clears the operation, and stop sees that within its
// default 1500 ms, so it joins.
TEST(CatalogMaintenance, StopJoinsARunnerWhoseOperationHonoursTheCancel) {
  CatalogMaintenance runner(idleRunner());
  std::promise<void> finish;
  std::atomic<int> cancels{0};
  startHeldOperation(runner, finish, false, cancels);
  EXPECT_TRUE(runner.operationRunning());
  runner.stop();
  EXPECT_EQ(cancels.load(), 1);
  // False after a join and after a detach; the cleared operation checked next tells the two apart.
  EXPECT_FALSE(runner.thread().joinable());
  EXPECT_FALSE(runner.operationRunning());
  EXPECT_TRUE(runner.shared()->stop);
}

// The hook only counts here, so the operation outlasts the 200 ms and stop detaches. The
// destructor then stops again: it waits its default 1500 ms and returns because no thread is
// joinable.
TEST(CatalogMaintenance, StopDetachesARunnerThatIgnoresTheCancelAfterTheWait) {
  std::promise<void> finish;
  std::atomic<int> cancels{0};
  // Declared outside the block so that the state can be watched after the object has gone.
  std::shared_ptr<CatalogSharedState> shared;
  {
    CatalogMaintenance runner(idleRunner());
    shared = runner.shared();
    startHeldOperation(runner, finish, true, cancels);
    const auto begin = std::chrono::steady_clock::now();
    runner.stop(200);
    const auto waited = std::chrono::steady_clock::now() - begin;
    // The bound lies below the 200 ms asked for, so small timer differences do not fail the test.
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_FALSE(runner.thread().joinable()) << "detached";
    EXPECT_TRUE(runner.operationRunning());
  }
  // The detached thread finishes on its own with the shared state it holds.
  finish.set_value();
  std::unique_lock<std::mutex> lock(shared->mutex);
  EXPECT_TRUE(shared->changed.wait_for(lock, std::chrono::seconds(10),
                                       [&] { return shared->operation == nullptr; }));
}

// No thread was ever started, so both stops return before the join; the second also finds the stop
// flag set.
TEST(CatalogMaintenance, CancelWithoutAnOperationOnlyCountsAndStopWithoutAThreadReturns) {
  CatalogMaintenance runner(idleRunner());
  runner.cancelOperation();
  runner.cancelOperation();
  // Read before stop, which calls cancelOperation and would raise the count.
  EXPECT_EQ(runner.cancelGeneration(), 2u);
  runner.stop();
  runner.stop();
}


// Well-formed values: 36 characters with hyphens here, and below 26 small letters and 17 capitals,
// which make 43.
constexpr char kIdentity[] = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
constexpr char kProof[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
// Goes unchanged into each frame that reply builds, so the catalog members beside it make the
// difference between outcomes.
constexpr char kState[] =
    R"({"installed":true,"deviceReady":true,"activeDisplay":true,"owned":true,"foreignDeviceCount":0,)"
    R"("width":1920,"height":1080,"displayDeviceName":"\\\\.\\DISPLAY2","displays":[{"virtual":true,"id":"0",)"
    R"("displayDeviceName":"\\\\.\\DISPLAY2","width":1920,"height":1080,"primary":true}]})";
// Reads as current: 18 modes required and 18 verified, the ready flag set and no configuration
// pending.
const std::string kCurrent =
    R"("modeCatalogRevision":1,"requiredModeCount":18,"modeCatalogReady":true,"verifiedModeCount":18,)"
    R"("verifiedSourceCount":1,"configurationPending":false)";
// Reads as due: the same 18 required modes, but no ready flag, and a reason that asks for the
// update.
const std::string kDue =
    R"("readOnly":true,"modeCatalogRevision":1,"requiredModeCount":18,"reason":"mode_catalog_update_required")";
// Both flags are true because runServiceCatalog sends no apply without them.
const std::string kRun = R"("interactive":true,"privileged":true,"exitCode":0,"timedOut":false)";

// A worker's catalog reply for the operation; `helper` is the helper's members beside "state".
std::string reply(const CatalogOperation& op, const char* type, const std::string& helper,
                  const std::string& run = kRun) {
  // Joins raw text, so the members passed in must already be JSON; cases add more by starting with
  // a comma.
  return std::string("{\"type\":\"") + type + "\",\"operationId\":\"" + op.identity + "\",\"nonce\":\"" + op.proof +
         "\"," + run + ",\"helper\":{" + helper + ",\"state\":" + kState + "}}";
}

// Revision 1 equals the initial revision of CatalogSharedState, so beginCatalogApply accepts the
// operation once it is put there.
std::shared_ptr<CatalogOperation> testOperation(std::uint32_t session = 7) {
  auto op = std::make_shared<CatalogOperation>();
  op->identity = kIdentity;
  op->proof = kProof;
  op->session = session;
  op->revision = 1;
  return op;
}

// The functions that access returns point back to this object, so it must outlive each run that
// uses them.
struct CatalogWorld {
  testing::ScriptedDisplayWorker worker;
  std::int64_t now = 1000;
  std::int64_t tick = 0;  // added at every clock read
  bool console = true;
  int unlockedReads = 0;
  int lockAfterReads = -1;  // the session locks from this read on
  bool maintenanceFree = true;

  ServiceCatalogAccess access() {
    ServiceCatalogAccess a;
    a.launch = worker.launcher();
    // With a tick of 10000 the reads give 11000, 21000 and 31000: the deadline is 26000, the
    // receive gets 5000, and the last read is past the deadline, so a missing frame is a timeout.
    // With a tick of 0 time stands still and the same missing frame is a failure.
    a.steadyMs = [this] { return now += tick; };
    a.consoleUserSession = [this](std::uint32_t) { return console; };
    // A negative limit never locks. With a limit of 1 the first read answers unlocked and the
    // second locked, so the session passes the check before the launch and fails the one before
    // the update.
    a.sessionUnlocked = [this](std::uint32_t) { return lockAfterReads < 0 || unlockedReads++ < lockAfterReads; };
    // Any non-null pointer counts as the lock; an empty guard says that other maintenance runs.
    a.maintenanceLock = [this] { return maintenanceFree ? std::make_shared<int>(0) : DisplayMaintenanceGuard(); };
    return a;
  }
};

// Each case queues the worker's answers and checks the outcome, the frames sent in order, the
// calls to begin and the single launch. An empty entry is a receive that gets no frame.
TEST(ServiceCatalog, TheWorkersAnswersDecideTheOutcome) {
  struct Case {
    const char* name;
    std::function<std::vector<std::optional<std::string>>(const CatalogOperation&)> replies;
    std::function<void(CatalogWorld&)> setup;
    bool beginAllowed;
    CatalogOutcome expected;
    std::vector<std::string> sent;
    // Zero shows that the run ended at a check made before beginApply.
    int begins;
  };
  const auto none = [](CatalogWorld&) {};
  const std::vector<std::string> prepareOnly{"worker.catalog.prepare"};
  const std::vector<std::string> applied{"worker.catalog.prepare", "worker.catalog.apply"};
  const std::vector<std::string> cancelled{"worker.catalog.prepare", "worker.catalog.cancel"};
  const Case cases[] = {
      {"a current catalog", [](auto& op) { return std::vector<std::optional<std::string>>{reply(op, "worker.catalog.prepared", kCurrent)}; },
       none, true, {kCatalogCurrent, ""}, prepareOnly, 0},
      {"an update deferred untouched",
       [](auto& op) {
         // The result reports a deferral and no change, so the retry flag, the last one in the
         // expected outcome, is set.
         return std::vector<std::optional<std::string>>{
             reply(op, "worker.catalog.prepared", kDue),
             reply(op, "worker.catalog.result", kDue + R"(,"deferred":true)")};
       },
       none, true, {kCatalogDeferred, "mode_catalog_update_required", false, false, false, false, true}, applied, 1},
      {"an update whose rollback is incomplete",
       [](auto& op) {
         // The helper's viewport_rollback_incomplete comes out as viewport_recovery_required, and
         // the attempted rollback is kept in the outcome.
         return std::vector<std::optional<std::string>>{
             reply(op, "worker.catalog.prepared", kDue),
             reply(op, "worker.catalog.result", R"("reason":"viewport_rollback_incomplete","rollbackAttempted":true)",
                   R"("interactive":true,"privileged":true,"exitCode":1,"timedOut":false)")};
       },
       none, true, {kCatalogAttention, "viewport_recovery_required", false, false, true, false, false}, applied, 1},
      {"an update superseded before it began",
       [](auto& op) { return std::vector<std::optional<std::string>>{reply(op, "worker.catalog.prepared", kDue)}; }, none,
       false, {kCatalogDeferred, "mode_catalog_cancelled"}, cancelled, 1},
      {"a session locked before the update",
       [](auto& op) { return std::vector<std::optional<std::string>>{reply(op, "worker.catalog.prepared", kDue)}; },
       [](CatalogWorld& w) { w.lockAfterReads = 1; }, true, {kCatalogDeferred, "mode_catalog_cancelled"}, cancelled, 0},
      {"the helper without catalog commands",
       [](auto& op) {
         // Written out by hand because reply would add a state; this helper answers only with an
         // error. Its status asks for no update, so no frame follows the prepare request.
         return std::vector<std::optional<std::string>>{
             std::string(R"({"type":"worker.catalog.prepared","operationId":")") + op.identity + R"(","nonce":")" +
             op.proof +
             R"(","interactive":true,"privileged":true,"exitCode":1,"timedOut":false,"helper":{"ok":false,"error":"invalid_command_arguments"}})"};
       },
       none, true, {kCatalogFailed, "mode_catalog_failed"}, prepareOnly, 0},
      {"no reply in time", [](auto&) { return std::vector<std::optional<std::string>>{std::nullopt}; },
       [](CatalogWorld& w) { w.tick = 10000; }, true, {kCatalogFailed, "mode_catalog_timeout"}, prepareOnly, 0},
      {"a broken pipe", [](auto&) { return std::vector<std::optional<std::string>>{std::nullopt}; }, none, true,
       {kCatalogFailed, "mode_catalog_failed"}, prepareOnly, 0},
      {"a reply of another type",
       [](auto& op) { return std::vector<std::optional<std::string>>{reply(op, "worker.catalog.result", kCurrent)}; }, none,
       true, {kCatalogFailed, "mode_catalog_failed"}, prepareOnly, 0},
      {"a reply for another operation",
       [](auto& op) {
         // Only the first character of the proof differs, so the type fits and the correlation
         // alone rejects the reply.
         CatalogOperation other;
         other.identity = op.identity;
         other.proof = std::string(op.proof).replace(0, 1, "Z");
         return std::vector<std::optional<std::string>>{reply(other, "worker.catalog.prepared", kCurrent)};
       },
       none, true, {kCatalogFailed, "mode_catalog_failed"}, prepareOnly, 0},
      {"an oversized reply",
       [](auto& op) {
         std::string text = reply(op, "worker.catalog.prepared", kCurrent);
         // Inserted before the closing brace, so the text stays valid JSON and fails by size
         // alone: the padding by itself fills the 65536 bytes allowed.
         text.insert(text.size() - 1, std::string(",\"pad\":\"") + std::string(kCatalogReplyLimit, 'x') + "\"");
         return std::vector<std::optional<std::string>>{text};
       },
       none, true, {kCatalogFailed, "mode_catalog_failed"}, prepareOnly, 0},
      {"an exit code beyond 32 bits",
       [](auto& op) {
         // 1e300 is a valid JSON number that no 32-bit exit code can hold, so the reply is refused
         // although its catalog is current.
         return std::vector<std::optional<std::string>>{
             reply(op, "worker.catalog.prepared", kCurrent, R"("interactive":true,"privileged":true,"exitCode":1e300)")};
       },
       none, true, {kCatalogFailed, "mode_catalog_failed"}, prepareOnly, 0},
      {"the update's reply never comes",
       [](auto& op) { return std::vector<std::optional<std::string>>{reply(op, "worker.catalog.prepared", kDue), std::nullopt}; },
       none, true, {kCatalogAttention, "mode_catalog_failed"}, applied, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogWorld world;
    c.setup(world);
    const auto op = testOperation();
    // Queued before the run, in the order in which the exchange reads them.
    for (const auto& r : c.replies(*op)) world.worker.push(r);
    int begins = 0;
    const CatalogOutcome outcome = runServiceCatalog(
        op,
        [&] {
          ++begins;
          // beginCatalogApply sets this flag on success too. Without it, the case whose result
          // never comes would end as kCatalogFailed instead of kCatalogAttention.
          if (c.beginAllowed) op->applying = true;
          return c.beginAllowed;
        },
        world.access());
    EXPECT_EQ(outcome, c.expected) << outcome.status << " " << outcome.reason;
    EXPECT_EQ(world.worker.types(), c.sent);
    EXPECT_EQ(begins, c.begins);
    // Failing cases count as well: a run launches one worker and does not try a second.
    EXPECT_EQ(world.worker.launches, 1);
  }
}

// Each case fails a check made before the launch. The maintenance lock is tried after the session
// checks, so only that case gives viewport_busy.
TEST(ServiceCatalog, NoWorkerStartsOutsideAnUnlockedConsoleSessionOrWhileMaintenanceRuns) {
  struct Case {
    const char* name;
    std::uint32_t session;
    std::function<void(CatalogWorld&, CatalogOperation&)> setup;
    const char* reason;
  };
  const Case cases[] = {
      {"locked", 7, [](CatalogWorld& w, CatalogOperation&) { w.lockAfterReads = 0; }, "interactive_console_required"},
      {"not the console", 7, [](CatalogWorld& w, CatalogOperation&) { w.console = false; }, "interactive_console_required"},
      {"no session", 0xFFFFFFFFu, [](CatalogWorld&, CatalogOperation&) {}, "interactive_console_required"},
      {"cancelled", 7, [](CatalogWorld&, CatalogOperation& op) { op.cancelled = true; }, "interactive_console_required"},
      {"maintenance held", 7, [](CatalogWorld& w, CatalogOperation&) { w.maintenanceFree = false; }, "viewport_busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogWorld world;
    const auto op = testOperation(c.session);
    c.setup(world, *op);
    // begin always agrees, so the earlier checks alone must prevent the launch.
    const CatalogOutcome outcome = runServiceCatalog(op, [] { return true; }, world.access());
    EXPECT_EQ(outcome, (CatalogOutcome{kCatalogDeferred, c.reason}));
    EXPECT_EQ(world.worker.launches, 0);
  }
}

// Waits, bounded, until no operation is current.
bool settled(CatalogMaintenance& catalog) {
  // Waits for the slot to clear, not for the thread to end; a later consider or stop joins it. It
  // also answers true when nothing was started, so callers first assert that consider succeeded.
  std::unique_lock<std::mutex> lock(catalog.shared()->mutex);
  return catalog.shared()->changed.wait_for(lock, std::chrono::seconds(20),
                                            [&] { return catalog.shared()->operation == nullptr; });
}

// A cancel reaches the worker: the operation's hook ends the worker's job (exit code 1223) while
// the exchange waits for it, and goes with the run.
TEST(ServiceCatalog, ACancelEndsTheWorkersJobWhileTheExchangeWaits) {
  struct Case {
    const char* name;
    bool due;              // the status asks for the update, which begins
    const char* cancelAt;  // the request after which the catalog is cancelled
    std::int32_t status;
  };
  const Case cases[] = {
      {"waiting for the status", false, "worker.catalog.prepare", kCatalogDeferred},
      {"waiting for the update", true, "worker.catalog.apply", kCatalogAttention},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogWorld world;
    std::shared_ptr<CatalogOperation> seen;
    CatalogMaintenance catalog([&](const std::shared_ptr<CatalogOperation>& op, const std::function<bool()>& begin) {
      // Keeps the operation alive beyond its run, so its hook can be examined at the end.
      seen = op;
      if (c.due) world.worker.push(reply(*op, "worker.catalog.prepared", kDue));
      world.worker.push(std::nullopt);  // the read the cancel broke off
      return runServiceCatalog(op, begin, world.access());
    });
    std::size_t endsAtCancel = 0;
    // Cancelling from inside the send fixes the moment: the request is out and its reply has not
    // been read. It runs on the operation's thread, so it is set before consider starts that
    // thread.
    world.worker.onSend = [&](const std::string& text) {
      const Json message = parseControlJson(text);
      if (jsonString(&jsonMember(&message, "type")) != c.cancelAt) return;
      catalog.cancelOperation();
      std::lock_guard lock(world.worker.mutex);
      // Counted before the exchange fails and its error path ends the job once more, so a count of
      // 1 can only come from the cancel.
      endsAtCancel = world.worker.jobEnds.size();
    };
    ASSERT_TRUE(catalog.consider(7, true));
    ASSERT_TRUE(settled(catalog));
    EXPECT_EQ(catalog.outcome().status, c.status);
    EXPECT_EQ(catalog.outcome().reason, "mode_catalog_cancelled");
    EXPECT_EQ(endsAtCancel, 1u) << "the cancel itself ended the job";
    // There may be more than one end, from the cancel and from the error path; both use the same
    // code.
    for (const std::uint32_t code : world.worker.jobEnds) EXPECT_EQ(code, 1223u);
    ASSERT_TRUE(seen);
    std::lock_guard lock(seen->mutex);
    EXPECT_FALSE(seen->cancel) << "the hook went with the run";
  }
}

// In the first part the cancel comes during the launch, before there is a hook, so the CancelHook
// constructor has to run it. In the second the job handle is missing, so the run throws before a
// frame is sent.
TEST(ServiceCatalog, ACancelBeforeTheHookEndsTheJobAtOnceAndAMissingJobHandleStartsNothing) {
  {
    CatalogWorld world;
    const auto op = testOperation();
    world.worker.failLaunch = [&] { op->cancelled = true; };  // cancelled while the worker started
    std::size_t endsAtPrepare = 0;
    // One end at this point shows that the hook ran before the prepare request went out.
    world.worker.onSend = [&](const std::string&) { endsAtPrepare = world.worker.jobEnds.size(); };
    // The missing frame makes the exchange fail, and the cancelled flag then decides the reason.
    world.worker.push(std::nullopt);
    const CatalogOutcome outcome = runServiceCatalog(op, [] { return true; }, world.access());
    EXPECT_EQ(outcome.reason, "mode_catalog_cancelled");
    EXPECT_EQ(endsAtPrepare, 1u);
  }
  CatalogWorld world;
  world.worker.jobHandleError = 5;
  const auto op = testOperation();
  try {
    runServiceCatalog(op, [] { return true; }, world.access());
    ADD_FAILURE() << "no throw";
  } catch (const WindowsOperationError& e) {
    // The code set on the worker has to arrive unchanged.
    EXPECT_EQ(e.code, 5u);
    EXPECT_NE(std::string(e.what()).find("Catalog job cancellation handle"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(world.worker.sent.empty());
  // The throw comes before the CancelHook is built, so the operation never had a hook.
  EXPECT_FALSE(op->cancel);
}

// All three cases begin the update, which sets the hold, and only a deferral that allows a retry
// clears it. A reported catalogChanged turns the deferral into kCatalogFailed, and the hold stays.
TEST(CatalogMaintenance, AnUpdatesOutcomeDecidesWhetherTheHoldIsCleared) {
  struct Case {
    const char* name;
    std::string result;
    std::int32_t status;
    const char* reason;
    bool hold;
  };
  const Case cases[] = {
      {"deferred untouched", kDue + R"(,"deferred":true)", kCatalogDeferred, "mode_catalog_update_required", false},
      {"deferred after a change", kDue + R"(,"deferred":true,"catalogChanged":true)", kCatalogFailed,
       "mode_catalog_update_required", true},
      {"rollback incomplete", R"("reason":"viewport_rollback_incomplete")", kCatalogAttention,
       "viewport_recovery_required", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogWorld world;
    CatalogMaintenance catalog([&](const std::shared_ptr<CatalogOperation>& op, const std::function<bool()>& begin) {
      // Pushed on each run, because session 8 may start a second operation whose replies need its
      // own identity and proof.
      world.worker.push(reply(*op, "worker.catalog.prepared", kDue));
      world.worker.push(reply(*op, "worker.catalog.result", c.result));
      return runServiceCatalog(op, begin, world.access());
    });
    ASSERT_TRUE(catalog.consider(7, true));
    ASSERT_TRUE(settled(catalog));
    // Copied before the second consider, which may change the stored outcome.
    const CatalogOutcome outcome = catalog.outcome();
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.reason, c.reason);
    EXPECT_EQ(catalog.shared()->hold, c.hold);
    EXPECT_TRUE(catalog.shared()->catalogChanged.load());
    EXPECT_EQ(catalog.statusText(), c.reason);
    // A new session may try again only after an untouched deferral.
    EXPECT_EQ(catalog.consider(8, true), !c.hold);
    // Waits for the second run, if one started, before the locals it refers to go away; otherwise
    // it returns at once.
    ASSERT_TRUE(settled(catalog));
  }
}

// begin is never called, so the hold stays clear and the refusals come from the session id, the
// pair already tried or the failed status. Sessions 7 and 8 get one run each and session 9 none,
// two in all.
TEST(CatalogMaintenance, ConsiderStartsEachRevisionOnceASessionAndNothingAfterAFailure) {
  std::atomic<int> runs{0};
  std::atomic<std::int32_t> next{kCatalogDeferred};
  std::vector<std::string> identities;
  std::mutex mutex;
  CatalogMaintenance catalog([&](const std::shared_ptr<CatalogOperation>& op, const std::function<bool()>&) {
    ++runs;
    std::lock_guard<std::mutex> lock(mutex);
    // Neither text can contain a space, so the first one splits them again below.
    identities.push_back(op->identity + " " + op->proof);
    return CatalogOutcome{next.load(), "viewport_busy"};
  });
  EXPECT_FALSE(catalog.consider(7, false));
  EXPECT_FALSE(catalog.consider(0, true));
  EXPECT_FALSE(catalog.consider(0xFFFFFFFFu, true));
  ASSERT_TRUE(catalog.consider(7, true));
  ASSERT_TRUE(settled(catalog));
  EXPECT_FALSE(catalog.consider(7, true)) << "this revision was tried in this session";
  next = kCatalogFailed;
  ASSERT_TRUE(catalog.consider(8, true));
  ASSERT_TRUE(settled(catalog));
  EXPECT_EQ(catalog.outcome().status, kCatalogFailed);
  EXPECT_FALSE(catalog.consider(9, true)) << "nothing starts after a failure";
  EXPECT_EQ(runs.load(), 2);
  // Read without the local mutex: settled has seen the second operation cleared, which happens
  // after its runner returned.
  ASSERT_EQ(identities.size(), 2u);
  EXPECT_NE(identities[0], identities[1]);
  for (const std::string& text : identities) {
    const std::string identity = text.substr(0, text.find(' '));
    const std::string proof = text.substr(text.find(' ') + 1);
    ASSERT_EQ(identity.size(), 36u) << identity;
    for (std::size_t i = 0; i < identity.size(); ++i) {
      const char ch = identity[i];
      // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at these places, counted from 0.
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(ch, '-') << identity;
      } else {
        EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << identity;
      }
    }
    ASSERT_EQ(proof.size(), 43u);
    EXPECT_EQ(proof.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << proof;
    // What consider makes must also be accepted by the reader of correlations in messages.
    DisplayOperationCorrelation correlation{identity, proof};
    EXPECT_NO_THROW(readDisplayOperationCorrelation(parseControlJson(
        "{" + displayOperationCorrelationJson(correlation) + "}")));
  }
}

// The throw leaves consider before the shared state is changed, so there is no operation, the
// status stays at not run and the runner is not called.
TEST(CatalogMaintenance, AnIdentityThatCannotBeMadeStartsNothing) {
  // CatalogMaintenance keeps only a reference, so this is a named local, declared first and
  // therefore destroyed last.
  CryptoAccess crypto = platformCryptoAccess();
  // The top bit makes the status negative as a signed 32-bit number, which is what newIdentity
  // tests.
  crypto.createGuid = [](SystemGuid&) { return static_cast<std::int32_t>(0x80070005); };
  std::atomic<int> runs{0};
  CatalogMaintenance catalog(
      [&](const std::shared_ptr<CatalogOperation>&, const std::function<bool()>&) {
        ++runs;
        return CatalogOutcome{};
      },
      crypto);
  EXPECT_THROW(catalog.consider(7, true), WindowsOperationError);
  EXPECT_FALSE(catalog.operationRunning());
  EXPECT_EQ(catalog.outcome().status, kCatalogNotRun);
  EXPECT_EQ(runs.load(), 0);
}

// An operation whose thread cannot start holds nothing: the gate stays open to sessions (it once
// stayed shut, and every session start was refused, until the service restarted), the status
// is the one before, and the next look starts the operation.
TEST(CatalogMaintenance, AnOperationWhoseThreadCannotStartLeavesTheGateOpenAndIsTriedAgain) {
  std::atomic<int> runs{0};
  CatalogMaintenance catalog([&](const std::shared_ptr<CatalogOperation>&, const std::function<bool()>&) {
    ++runs;
    return CatalogOutcome{kCatalogCurrent, ""};
  });
  const CatalogOutcome before = catalog.outcome();
  {
    testing::RefusedThreadStarts refused(ThreadRole::catalog, 1);
    EXPECT_FALSE(catalog.consider(7, true));
    // Zero refusals left proves that consider got as far as starting the thread and was not turned
    // away earlier.
    EXPECT_EQ(refused.left(), 0u);
  }
  EXPECT_FALSE(catalog.operationRunning());
  EXPECT_EQ(catalog.outcome().status, before.status);
  // The ticket is a temporary that ends with this statement, so it does not block the consider
  // below.
  EXPECT_TRUE(catalog.tryEnter(false)) << "a session may start";
  // Possible because the failed start put back the last tried revision and session.
  ASSERT_TRUE(catalog.consider(7, true)) << "the same revision in the same session is tried again";
  ASSERT_TRUE(settled(catalog));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(catalog.outcome().status, kCatalogCurrent);
}

// Checks both directions: tickets keep consider out, and a running operation keeps tickets out.
// The runner waits for a signal, so the operation is certain to be current while the gate is
// tried.
TEST(CatalogMaintenance, TheGateAndARunningOperationKeepEachOtherOut) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<bool> began;
  CatalogMaintenance catalog([&](const std::shared_ptr<CatalogOperation>&, const std::function<bool()>& begin) {
    released.wait();
    // No ticket is out by now, so begin succeeds and sets the hold checked below.
    began.set_value(begin());
    return CatalogOutcome{kCatalogCurrent, ""};
  });
  {
    auto first = catalog.tryEnter(false);
    auto second = catalog.tryEnter(false);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(catalog.tryEnter(true)) << "sessions hold the gate";
    EXPECT_FALSE(catalog.consider(7, true)) << "no operation while a ticket is held";
    first.reset();
    // The second shared ticket is still out, so an exclusive one is refused even after the first
    // was returned.
    EXPECT_FALSE(catalog.tryEnter(true));
  }
  {
    auto exclusive = catalog.tryEnter(true);
    ASSERT_TRUE(exclusive);
    EXPECT_FALSE(catalog.tryEnter(false));
    EXPECT_FALSE(catalog.consider(7, true));
  }
  ASSERT_TRUE(catalog.consider(7, true));
  // The runner is blocked ahead of begin, so the status cannot have reached kCatalogApplying.
  EXPECT_EQ(catalog.outcome().status, kCatalogStarted);
  EXPECT_EQ(catalog.statusText(), "host_maintenance");
  EXPECT_FALSE(catalog.tryEnter(false)) << "no session starts during an operation";
  EXPECT_FALSE(catalog.tryEnter(true));
  release.set_value();
  EXPECT_TRUE(began.get_future().get());
  ASSERT_TRUE(settled(catalog));
  EXPECT_EQ(catalog.outcome().status, kCatalogCurrent);
  // A current outcome does not clear the hold; that takes a deferral which allows a retry.
  EXPECT_TRUE(catalog.shared()->hold) << "an update began";
  // The hold bars new operations, not tickets.
  EXPECT_TRUE(catalog.tryEnter(false));
  catalog.stop();
  EXPECT_FALSE(catalog.tryEnter(false)) << "closed";
}

// Starts from a state in which the call succeeds and changes one condition at a time. A refusal
// must leave the hold, the applying flag and the status as they were.
TEST(CatalogMaintenance, BeginApplyNeedsTheCurrentUncancelledOperationAndAnEmptyGate) {
  struct Case {
    const char* name;
    std::function<void(CatalogSharedState&, CatalogOperation&)> change;
    bool begins;
  };
  const Case cases[] = {
      {"free", [](CatalogSharedState&, CatalogOperation&) {}, true},
      {"a session ticket", [](CatalogSharedState& s, CatalogOperation&) { s.sharedHolders = 1; }, false},
      {"an exclusive ticket", [](CatalogSharedState& s, CatalogOperation&) { s.exclusiveHolders = 1; }, false},
      {"a newer revision", [](CatalogSharedState& s, CatalogOperation&) { s.revision = 2; }, false},
      {"cancelled", [](CatalogSharedState&, CatalogOperation& op) { op.cancelled = true; }, false},
      {"closed", [](CatalogSharedState& s, CatalogOperation&) { s.stop = true; }, false},
      {"not current", [](CatalogSharedState& s, CatalogOperation&) { s.operation = testOperation(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogSharedState shared;
    const auto op = testOperation();
    shared.operation = op;
    // The last case puts in another operation with equal contents, which is still refused because
    // beginCatalogApply compares addresses.
    c.change(shared, *op);
    EXPECT_EQ(beginCatalogApply(shared, *op), c.begins);
    EXPECT_EQ(shared.hold, c.begins);
    EXPECT_EQ(op->applying.load(), c.begins);
    EXPECT_EQ(shared.outcome.status, c.begins ? kCatalogApplying : kCatalogNotRun);
  }
}

// Covers the ends that runCatalogOperation decides itself: a throw gives kCatalogAttention or
// kCatalogFailed depending on whether the update began, a foreign reason is replaced, and a cancel
// overrides the runner's answer.
TEST(CatalogMaintenance, AThrowingOrCancelledRunnerEndsWithItsStatus) {
  struct Case {
    const char* name;
    CatalogRunner runner;
    bool cancel;
    CatalogOutcome expected;
  };
  const Case cases[] = {
      {"throws before the update",
       [](const std::shared_ptr<CatalogOperation>&, const std::function<bool()>&) -> CatalogOutcome {
         throw std::runtime_error("launch");
       },
       false, {kCatalogFailed, "mode_catalog_failed"}},
      {"throws while applying",
       [](const std::shared_ptr<CatalogOperation>&, const std::function<bool()>& begin) -> CatalogOutcome {
         // The gate is empty, so begin succeeds and marks the operation as applying before the
         // throw.
         begin();
         throw std::runtime_error("pipe");
       },
       false, {kCatalogAttention, "mode_catalog_failed"}},
      {"a reason outside the catalog's codes",
       [](const std::shared_ptr<CatalogOperation>&, const std::function<bool()>&) {
         return CatalogOutcome{kCatalogFailed, "capture_failed"};
       },
       false, {kCatalogFailed, "mode_catalog_failed"}},
      {"cancelled while preparing",
       [](const std::shared_ptr<CatalogOperation>& op, const std::function<bool()>&) {
         while (!op->cancelled.load()) std::this_thread::yield();
         // The runner claims a current catalog, yet the cancelled flag turns this into a deferral.
         return CatalogOutcome{kCatalogCurrent, ""};
       },
       true, {kCatalogDeferred, "mode_catalog_cancelled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogMaintenance catalog(c.runner);
    ASSERT_TRUE(catalog.consider(7, true));
    // May come before or after the runner has started; the runner waits for the flag either way.
    if (c.cancel) catalog.cancelOperation();
    ASSERT_TRUE(settled(catalog));
    EXPECT_EQ(catalog.outcome(), c.expected) << catalog.outcome().reason;
  }
}

}  // namespace
}  // namespace host
