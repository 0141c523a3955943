// The display mode catalog: the maintenance gate that stream sessions and host display operations
// pass, and the catalog operations it starts one at a time on their own thread once the console
// display is ready. The service creates one when the native display provider is off, cancels a
// running operation on session changes and reloads, and stops it with a bounded wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <stdexcept>
#include <string_view>

#include "display/virtual/exchange/display_operation.h"
#include "display/virtual/exchange/host_display_exchange.h"
#include "display/virtual/maintenance/catalog_outcome.h"
#include "display/virtual/maintenance/display_setup.h"
#include "foundation/crypto/crypto.h"

namespace host {

// One catalog operation; its identity and proof travel as "operationId" and "nonce".
struct CatalogOperation {
  std::string identity;  // 36 characters, upper-case hexadecimal digits and hyphens
  std::string proof;     // 43 characters of the URL-safe Base64 alphabet
  std::uint32_t session = 0;
  std::uint64_t revision = 0;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> applying{false};
  std::mutex mutex;              // guards cancel
  std::function<void()> cancel;  // run when the operation is cancelled; may be empty

  DisplayOperationCorrelation correlation() const { return {identity, proof}; }
};

// State shared by the gate and the operation thread.
struct CatalogSharedState {
  std::mutex mutex;
  std::condition_variable changed;  // signalled when an operation ends
  bool stop = false;                // the catalog is closed
  std::atomic<bool> catalogChanged{false};  // set on every status change
  std::shared_ptr<CatalogOperation> operation;  // the current one, under mutex
  std::uint32_t sharedHolders = 0;
  std::uint32_t exclusiveHolders = 0;
  std::uint64_t revision = 1;
  std::uint64_t lastTriedRevision = 0;
  std::uint32_t lastTriedSession = 0;
  bool hold = false;  // an update began; nothing new starts until it is deferred
  CatalogOutcome outcome{kCatalogNotRun, "", false, false, false, false, false};
};

// The runner of one operation: `beginApply` marks it applying when an update may begin now.
using CatalogRunner = std::function<CatalogOutcome(const std::shared_ptr<CatalogOperation>& operation,
                                                   const std::function<bool()>& beginApply)>;

// The operation thread's body: the runner's outcome, normalised, stored while the operation is
// still current.
void runCatalogOperation(const std::shared_ptr<CatalogSharedState>& shared, const CatalogRunner& runner,
                         const std::shared_ptr<CatalogOperation>& operation);
// True, with the hold set and status 2, only while the operation is current, not cancelled, of
// the current revision and no ticket is held.
bool beginCatalogApply(CatalogSharedState& shared, CatalogOperation& operation);

// A catalog exchange with the worker that failed; the text is the reason code
// ("mode_catalog_failed" or "mode_catalog_timeout").
class CatalogPipeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::int64_t kCatalogPreparedWaitMs = 15000;
inline constexpr std::int64_t kCatalogResultWaitMs = 100000;
inline constexpr std::size_t kCatalogReplyLimit = 65536;

struct ServiceCatalogAccess {
  // Starts a worker in the session with the operation's cancelled flag as its stop flag.
  DisplayWorkerLauncher launch;
  std::function<std::int64_t()> steadyMs;
  // The session is the active console session and the active user session.
  std::function<bool(std::uint32_t sessionId)> consoleUserSession;
  std::function<bool(std::uint32_t sessionId)> sessionUnlocked;
  std::function<DisplayMaintenanceGuard()> maintenanceLock;  // empty: another maintenance runs
};

// The first frame the worker sends within `waitMs`, which must be `type` with the operation's
// correlation. Throws CatalogPipeFailure ("mode_catalog_timeout" once the wait has passed, else
// "mode_catalog_failed") and the parse errors of the frame.
Json waitCatalogReply(DisplayWorkerLink& link, const CatalogOperation& operation, std::string_view type,
                      std::int64_t waitMs, const std::function<std::int64_t()>& steadyMs);

// One operation's run through a worker in its session: the catalog's status, and the update when
// one is due and `beginApply` lets it begin. While the worker runs, the operation's cancel hook
// ends its job. Throws only for the worker's launch and WindowsOperationError "Catalog job
// cancellation handle".
CatalogOutcome runServiceCatalog(const std::shared_ptr<CatalogOperation>& operation,
                                 const std::function<bool()>& beginApply, const ServiceCatalogAccess& access);

// This machine's sessions and display maintenance lock with the given launcher.
ServiceCatalogAccess serviceCatalogAccess(DisplayWorkerLauncher launch);

class CatalogMaintenance {
 public:
  explicit CatalogMaintenance(CatalogRunner runner, const CryptoAccess& crypto = sharedCryptoAccess());
  ~CatalogMaintenance();
  CatalogMaintenance(const CatalogMaintenance&) = delete;
  CatalogMaintenance& operator=(const CatalogMaintenance&) = delete;

  // A ticket of the gate, counted until its last copy goes; empty when the catalog is closed, an
  // operation runs, an exclusive ticket is out, or an exclusive one is asked while shared ones are.
  std::shared_ptr<void> tryEnter(bool exclusive);
  // Starts an operation for the session when the display is ready, nothing holds the gate, the
  // status allows one and this revision was not tried in this session yet. Throws
  // WindowsOperationError "Catalog operation identity", "Catalog operation proof".
  bool consider(std::uint32_t sessionId, bool ready);

  // Increments the cancel generation; marks a running operation cancelled and runs its cancel
  // hook.
  void cancelOperation();
  bool operationRunning();
  // "host_maintenance" while an operation is current, else the last outcome's reason.
  std::string statusText();
  CatalogOutcome outcome();
  std::uint64_t cancelGeneration() const { return cancelGeneration_.load(); }

  // Closes the catalog, raises the revision, cancels, waits at most `waitMs` for the operation to
  // end, then joins its thread, or detaches it when the operation is still held. From the
  // operation's own thread the join throws std::system_error (resource_deadlock_would_occur).
  void stop(std::int64_t waitMs = 1500);

  const std::shared_ptr<CatalogSharedState>& shared() const { return shared_; }
  // The operation thread (set by consider).
  std::thread& thread() { return thread_; }

 private:
  std::shared_ptr<CatalogSharedState> shared_;
  CatalogRunner runner_;
  const CryptoAccess& crypto_;
  std::mutex controlMutex_;  // the maintenance mutex: consider and stop
  std::atomic<std::uint64_t> cancelGeneration_{0};
  std::thread thread_;
};

}  // namespace host
