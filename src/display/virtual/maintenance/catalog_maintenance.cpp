/*
 * Runs at most one catalog operation at a time behind a gate of counted tickets. consider puts an
 * operation into the shared state and starts a thread, which calls the runner, stores its outcome
 * and clears the operation, opening the gate again. runServiceCatalog can serve as that runner: it
 * asks a worker to prepare, and to apply only when beginCatalogApply agrees. A cancel sets a flag,
 * then calls the operation's hook, which ends the worker's job. The shared state is held by
 * shared_ptr, so a detached thread or a late ticket can outlive the CatalogMaintenance object.
 */
#include "display/virtual/maintenance/catalog_maintenance.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "display/virtual/display_failure_codes.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/platform/process_facts.h"
#include "foundation/platform/windows_error.h"
#include "foundation/text/text.h"
#include "foundation/time/clocks.h"
#include "servicecontrol/service_control.h"
#include "foundation/platform/thread_start.h"

namespace host {
namespace {

constexpr char kCatalogCancelled[] = "mode_catalog_cancelled";

// A ticket: counted under the shared mutex for as long as a copy lives.
struct CatalogTicket {
  // Construction counts nothing: tryEnter raises the count itself, under the mutex it already
  // holds.
  CatalogTicket(std::shared_ptr<CatalogSharedState> state, bool exclusiveTicket)
      : shared(std::move(state)), exclusive(exclusiveTicket) {}
  CatalogTicket(const CatalogTicket&) = delete;
  CatalogTicket& operator=(const CatalogTicket&) = delete;
  std::shared_ptr<CatalogSharedState> shared;
  bool exclusive = false;
  // Takes the shared mutex, so a thread that holds it must not drop the last reference. The test
  // for zero keeps the unsigned count from wrapping.
  ~CatalogTicket() {
    std::lock_guard<std::mutex> lock(shared->mutex);
    std::uint32_t& count = exclusive ? shared->exclusiveHolders : shared->sharedHolders;
    if (count > 0) --count;
  }
};

// Formats a new GUID as groups of 8, 4, 4, 4 and 12 digits without braces. A missing function
// counts as status -1 and throws like any negative status.
std::string newIdentity(const CryptoAccess& crypto) {
  SystemGuid guid;
  const std::int32_t status = crypto.createGuid ? crypto.createGuid(guid) : -1;
  if (status < 0) throw WindowsOperationError("Catalog operation identity", static_cast<std::uint32_t>(status));
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.data1, guid.data2,
                guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3], guid.data4[4], guid.data4[5],
                guid.data4[6], guid.data4[7]);
  return text;
}

// Encodes 32 random bytes: 256 bits at 6 bits a character make 43 characters without padding.
std::string newProof(const CryptoAccess& crypto) {
  std::uint8_t bytes[32] = {};
  const std::int32_t status = crypto.genRandom ? crypto.genRandom(bytes) : -1;
  if (status < 0) throw WindowsOperationError("Catalog operation proof", static_cast<std::uint32_t>(status));
  std::string proof = encodeBase64Url(bytes);
  secureZero(bytes, sizeof bytes);
  return proof;
}

// The caller holds shared.mutex.
void setStatusLocked(CatalogSharedState& shared, const CatalogOutcome& outcome) {
  shared.outcome = outcome;
  shared.catalogChanged.exchange(true);
}

bool catalogFlag(const Json& object, std::string_view key) {
  const Json& member = jsonMember(&object, key);
  return member.isBool() && std::get<bool>(member);
}

constexpr std::uint32_t kCatalogJobEndCode = 1223;  // ERROR_CANCELLED

// The operation's cancel hook while it lives; one installed after the operation was cancelled
// runs at once.
class CancelHook {
 public:
  // The hook is stored and the flag read under one lock, while cancelOperation sets the flag
  // before it takes that lock. Whichever side comes first, at least one of them runs the hook.
  // Both may, so a hook has to bear a second call.
  CancelHook(CatalogOperation& operation, std::function<void()> hook) : operation_(operation) {
    bool late = false;
    {
      std::lock_guard<std::mutex> lock(operation_.mutex);
      operation_.cancel = hook;
      late = operation_.cancelled.load();
    }
    if (late) hook();
  }
  // A cancel that has already copied the hook can still call it after this, so the hook must own
  // what it uses.
  ~CancelHook() {
    std::lock_guard<std::mutex> lock(operation_.mutex);
    operation_.cancel = nullptr;
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  CatalogOperation& operation_;
};

std::string catalogMessage(const char* type, const CatalogOperation& operation) {
  return std::string("{\"type\":\"") + type + "\"," + displayOperationCorrelationJson(operation.correlation()) + "}";
}

}  // namespace

Json waitCatalogReply(DisplayWorkerLink& link, const CatalogOperation& operation, std::string_view type,
                      std::int64_t waitMs, const std::function<std::int64_t()>& steadyMs) {
  const std::int64_t deadline = steadyMs() + waitMs;
  // Reads the clock again to tell a lapsed wait from a broken link: with a deadline of 16000, a
  // missing frame is a timeout at 16000 or later and a failure before that.
  const auto failure = [&] {
    return CatalogPipeFailure(steadyMs() >= deadline ? "mode_catalog_timeout" : "mode_catalog_failed");
  };
  const std::int64_t remaining = deadline - steadyMs();
  if (remaining <= 0) throw CatalogPipeFailure("mode_catalog_timeout");
  const std::optional<std::string> frame = link.receive(remaining);
  // The size is tested before parsing; a frame of exactly 65536 bytes still passes.
  if (!frame || frame->size() > kCatalogReplyLimit) throw failure();
  Json reply = parseControlJson(*frame);
  // A frame of another type or operation ends the wait; it is not skipped in favour of a later
  // one.
  if (jsonString(&jsonMember(&reply, "type")) != type || !operation.correlation().matches(reply))
    throw CatalogPipeFailure("mode_catalog_failed");
  return reply;
}

CatalogOutcome runServiceCatalog(const std::shared_ptr<CatalogOperation>& shared,
                                 const std::function<bool()>& beginApply, const ServiceCatalogAccess& access) {
  CatalogOperation& operation = *shared;
  const std::uint32_t session = operation.session;
  const auto interactive = [&] { return access.consoleUserSession(session) && access.sessionUnlocked(session); };
  // Windows reports 0xFFFFFFFF when no session is attached to the console. A cancelled operation
  // gets the console reason here too, which runCatalogOperation then replaces with the cancelled
  // one.
  if (operation.cancelled.load() || session == 0 || session == 0xFFFFFFFFu || !interactive())
    return CatalogOutcome{kCatalogDeferred, "interactive_console_required"};
  // Held until the return, and released after the link below has gone, because locals are
  // destroyed in reverse order.
  const DisplayMaintenanceGuard maintenance = access.maintenanceLock();
  if (!maintenance) return CatalogOutcome{kCatalogDeferred, "viewport_busy"};
  // The link's pipe I/O stops on the cancelled flag, and its teardown ends the worker.
  const std::unique_ptr<DisplayWorkerLink> link = access.launch(session, operation.cancelled);
  std::uint32_t handleError = 0;
  const std::function<void(std::uint32_t)> endJob = link->jobTerminator(handleError);
  if (!endJob) throw WindowsOperationError("Catalog job cancellation handle", handleError);
  // A cancel ends the worker's job at once, the helper it runs with it. The hook goes before the
  // link: its handle of the job would keep the worker alive past the link's teardown.
  const CancelHook hook(operation, [endJob] { endJob(kCatalogJobEndCode); });
  try {
    if (!link->send(catalogMessage("worker.catalog.prepare", operation)))
      return CatalogOutcome{kCatalogFailed, "mode_catalog_failed"};
    const Json prepared =
        waitCatalogReply(*link, operation, "worker.catalog.prepared", kCatalogPreparedWaitMs, access.steadyMs);
    const DisplayHelperOutput status = catalogRunFromReply(prepared);
    if (catalogStatusCurrent(status)) return CatalogOutcome{kCatalogCurrent, ""};
    if (!catalogFlag(prepared, "interactive") || !catalogFlag(prepared, "privileged") || !catalogUpdateNeeded(status))
      return catalogApplyOutcome(status);
    // The wait for the prepared status may last 15 seconds, so the session is checked again.
    // beginApply goes last because its success sets the hold and marks the operation as applying.
    if (operation.cancelled.load() || !interactive() || !beginApply()) {
      link->send(catalogMessage("worker.catalog.cancel", operation));
      return CatalogOutcome{kCatalogDeferred, kCatalogCancelled};
    }
    // beginApply has passed, so even a failed send ends as kCatalogAttention and not as
    // kCatalogFailed.
    if (!link->send(catalogMessage("worker.catalog.apply", operation)))
      return CatalogOutcome{kCatalogAttention, "mode_catalog_failed"};
    const Json result =
        waitCatalogReply(*link, operation, "worker.catalog.result", kCatalogResultWaitMs, access.steadyMs);
    return catalogApplyOutcome(catalogRunFromReply(result));
  } catch (const std::exception& error) {
    // Reached by timeouts, parse errors and broken pipes alike; the job is ended before the
    // outcome is returned.
    endJob(kCatalogJobEndCode);
    std::string reason = "mode_catalog_failed";
    // A cancel breaks the exchange off and so causes a pipe failure itself; it is tested first to
    // give the true reason.
    if (operation.cancelled.load()) {
      reason = kCatalogCancelled;
    } else if (dynamic_cast<const CatalogPipeFailure*>(&error)) {
      reason = error.what();
    }
    return CatalogOutcome{operation.applying.load() ? kCatalogAttention : kCatalogFailed, reason};
  }
}

ServiceCatalogAccess serviceCatalogAccess(DisplayWorkerLauncher launch) {
  ServiceCatalogAccess a;
  a.launch = std::move(launch);
  a.steadyMs = [] { return steadyMilliseconds(); };
  auto facts = std::make_shared<ProcessFactsAccess>(platformProcessFactsAccess());
  a.consoleUserSession = [facts](std::uint32_t session) {
    return facts->activeConsoleSessionId() == session && activeUserSessionId(*facts) == session;
  };
  a.sessionUnlocked = [](std::uint32_t session) { return isSessionUnlocked(session); };
  a.maintenanceLock = [] { return tryDisplayMaintenanceLock(); };
  return a;
}

// Runs on the operation's thread and lets no exception of the runner out. The outcome is settled
// again under the mutex, where a stop, a newer revision or a late cancel overrides the runner's
// answer.
void runCatalogOperation(const std::shared_ptr<CatalogSharedState>& shared, const CatalogRunner& runner,
                         const std::shared_ptr<CatalogOperation>& operation) {
  CatalogOutcome outcome;
  try {
    outcome = runner(operation, [&] { return beginCatalogApply(*shared, *operation); });
  } catch (...) {
    outcome = CatalogOutcome{operation->applying.load() ? kCatalogAttention : kCatalogFailed, "mode_catalog_failed"};
  }
  outcome.reason = modeCatalogFailureCode(outcome.reason);
  // A cancelled run counts as deferred only if its update had not begun.
  const auto cancelledOutcome = [&] {
    outcome.status = operation->applying.load() ? kCatalogAttention : kCatalogDeferred;
    outcome.reason = kCatalogCancelled;
    outcome.rollbackSucceeded = false;
  };
  if (operation->cancelled.load()) cancelledOutcome();
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    // An operation that is no longer the current one leaves the slot and the stored outcome alone.
    if (shared->operation == operation) {
      if (shared->stop || operation->revision != shared->revision || operation->cancelled.load()) {
        cancelledOutcome();
        outcome.retryDeferred = false;
      }
      // Only a change deferred without touching anything lets a later try in.
      if (outcome.status == kCatalogDeferred && outcome.retryDeferred && !operation->cancelled.load())
        shared->hold = false;
      shared->operation.reset();
      setStatusLocked(*shared, outcome);
    }
  }
  shared->changed.notify_all();
}

// Tests and changes happen under one lock, so no ticket, stop or revision change can slip in
// between. The operation is compared by address, not by content.
bool beginCatalogApply(CatalogSharedState& shared, CatalogOperation& operation) {
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.stop || operation.cancelled.load() || operation.revision != shared.revision ||
      shared.operation.get() != &operation || shared.sharedHolders != 0 || shared.exclusiveHolders != 0) {
    return false;
  }
  shared.hold = true;
  operation.applying = true;
  setStatusLocked(shared, CatalogOutcome{kCatalogApplying, "host_maintenance"});
  return true;
}

// The crypto access is kept by reference and must outlive this object.
CatalogMaintenance::CatalogMaintenance(CatalogRunner runner, const CryptoAccess& crypto)
    : shared_(std::make_shared<CatalogSharedState>()), runner_(std::move(runner)), crypto_(crypto) {}

// Destroying a joinable std::thread would terminate the process, so the thread is detached when
// stop throws.
CatalogMaintenance::~CatalogMaintenance() {
  try {
    stop();
  } catch (...) {
    if (thread_.joinable()) thread_.detach();
  }
}

// Shared tickets may be out together, while an exclusive one needs an empty gate. The hold is not
// asked, so sessions can enter once an operation has ended.
std::shared_ptr<void> CatalogMaintenance::tryEnter(bool exclusive) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->stop || shared_->operation || shared_->exclusiveHolders != 0 ||
      (exclusive && shared_->sharedHolders != 0)) {
    return nullptr;
  }
  // Made in place: a ticket's end takes the mutex held here.
  auto ticket = std::make_shared<CatalogTicket>(shared_, exclusive);
  // Counted only once the ticket exists, so a failed allocation leaves no count behind.
  ++(exclusive ? shared_->exclusiveHolders : shared_->sharedHolders);
  return ticket;
}

bool CatalogMaintenance::consider(std::uint32_t sessionId, bool ready) {
  // Keeps consider and stop from handling thread_ at the same time; both take it before the shared
  // mutex.
  std::lock_guard<std::mutex> control(controlMutex_);
  if (!ready || sessionId == 0 || sessionId == 0xFFFFFFFFu) return false;
  std::shared_ptr<CatalogOperation> operation;
  CatalogOutcome before;
  std::uint64_t triedRevision = 0;
  std::uint32_t triedSession = 0;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    const std::int32_t status = shared_->outcome.status;
    // A not-run or deferred status lets a try in. Only the latest pair of revision and session is
    // remembered: after revision 1 in session 7, session 8 may try it, but 7 may not at once.
    if (shared_->stop || shared_->operation || shared_->sharedHolders != 0 || shared_->exclusiveHolders != 0 ||
        shared_->hold || status == kCatalogCurrent || status == kCatalogFailed || status == kCatalogAttention ||
        (shared_->revision == shared_->lastTriedRevision && sessionId == shared_->lastTriedSession)) {
      return false;
    }
    operation = std::make_shared<CatalogOperation>();
    operation->session = sessionId;
    operation->revision = shared_->revision;
    // Both calls may throw, and they come before the first change to the shared state, so a
    // failure leaves the gate as it was.
    operation->identity = newIdentity(crypto_);
    operation->proof = newProof(crypto_);
    before = shared_->outcome;
    triedRevision = shared_->lastTriedRevision;
    triedSession = shared_->lastTriedSession;
    shared_->lastTriedRevision = shared_->revision;
    shared_->lastTriedSession = sessionId;
    shared_->operation = operation;
    setStatusLocked(*shared_, CatalogOutcome{kCatalogStarted, "host_maintenance"});
  }
  // The previous operation has left its slot, but its thread may still be returning, and assigning
  // over a joinable std::thread would terminate the process.
  if (thread_.joinable()) thread_.join();
  try {
    // The thread gets its own copies and no pointer to this object, so it can run on after a
    // detach.
    thread_ = startThread(ThreadRole::catalog, [shared = shared_, runner = runner_, operation] {
      runCatalogOperation(shared, runner, operation);
    });
  } catch (const std::exception&) {
    // Left in place, the operation that never ran would keep the gate shut, and every session
    // and display operation refused, until the service restarts; the next look tries again.
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->operation.reset();
      shared_->lastTriedRevision = triedRevision;
      shared_->lastTriedSession = triedSession;
      setStatusLocked(*shared_, before);
    }
    shared_->changed.notify_all();
    return false;
  }
  return true;
}

void CatalogMaintenance::cancelOperation() {
  std::shared_ptr<CatalogOperation> operation;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ++cancelGeneration_;
    operation = shared_->operation;
  }
  if (!operation) return;
  // Set before the hook is read; CancelHook relies on this order.
  operation->cancelled = true;
  // Outside the shared mutex: the hook may need it to reach the operation.
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(operation->mutex);
    hook = operation->cancel;
  }
  if (hook) hook();
}

bool CatalogMaintenance::operationRunning() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->operation != nullptr;
}

std::string CatalogMaintenance::statusText() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->operation ? std::string("host_maintenance") : shared_->outcome.reason;
}

CatalogOutcome CatalogMaintenance::outcome() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->outcome;
}

void CatalogMaintenance::stop(std::int64_t waitMs) {
  std::lock_guard<std::mutex> control(controlMutex_);
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Raised only by the first stop, though the destructor may call stop again.
    if (!shared_->stop) ++shared_->revision;
    shared_->stop = true;
  }
  // Follows the stop flag: an update that has not begun is now refused by beginCatalogApply, and
  // one under way is cancelled.
  cancelOperation();
  bool held;
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    // The predicate is tested first, so there is no wait without an operation.
    shared_->changed.wait_for(lock, std::chrono::milliseconds(waitMs),
                              [this] { return shared_->operation == nullptr; });
    held = shared_->operation != nullptr;
  }
  if (!thread_.joinable()) return;
  if (held) {
    // The operation keeps the shared state alive and finishes on its own.
    thread_.detach();
    return;
  }
  // A thread cannot join itself. The throw leaves thread_ joinable, and the destructor detaches it
  // if stop throws there.
  if (thread_.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  thread_.join();
}

}  // namespace host
