// The display mode catalog runner: runs catalog operations on its own thread and shares their
// state with them. The service creates one when the native display provider is off, cancels a
// running operation on session changes and reloads, and stops it with a bounded wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace host {

// One running catalog operation.
struct CatalogOperation {
  std::atomic<bool> cancelled{false};
  std::function<void()> cancel;  // asks the running operation to give up; may be empty
};

// State shared by the runner and the operations it starts.
struct CatalogSharedState {
  std::mutex mutex;
  std::condition_variable changed;  // signalled when an operation ends
  bool stop = false;
  std::atomic<bool> catalogChanged{false};  // a catalog operation changed the display modes
  std::shared_ptr<CatalogOperation> operation;  // under mutex
  std::string lastFailure;  // under mutex: the reason code of the last failed operation, or empty
};

class CatalogMaintenance {
 public:
  using OperationFunction = std::function<void(CatalogSharedState&)>;

  explicit CatalogMaintenance(OperationFunction operation);
  ~CatalogMaintenance();
  CatalogMaintenance(const CatalogMaintenance&) = delete;
  CatalogMaintenance& operator=(const CatalogMaintenance&) = delete;

  // Increments the cancel generation; marks a running operation cancelled and runs its cancel
  // callback.
  void cancelOperation();
  bool operationRunning();
  // "host_maintenance" while an operation is current, else the last failure (possibly empty).
  std::string statusText();
  std::uint64_t cancelGeneration() const { return cancelGeneration_.load(); }

  // Sets the stop flag, cancels, waits at most `waitMs` for a held operation to end, then joins
  // the runner thread, or detaches it when the operation is still held. From the runner's own
  // thread the join throws std::system_error (resource_deadlock_would_occur).
  void stop(std::int64_t waitMs = 1500);

  const std::shared_ptr<CatalogSharedState>& shared() const { return shared_; }
  // The runner thread (set by the runner when it starts one).
  std::thread& thread() { return thread_; }
  const OperationFunction& operation() const { return operation_; }

 private:
  std::shared_ptr<CatalogSharedState> shared_;
  OperationFunction operation_;
  std::mutex controlMutex_;
  std::atomic<std::uint64_t> cancelGeneration_{0};
  std::thread thread_;
};

// The operation function the service gives its runner: the display mode catalog through a
// worker. Not part of this build yet: it changes nothing.
void runServiceCatalog(CatalogSharedState& state);

}  // namespace host
