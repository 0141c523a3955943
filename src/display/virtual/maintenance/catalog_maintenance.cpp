#include "display/virtual/maintenance/catalog_maintenance.h"

#include <chrono>
#include <system_error>
#include <utility>

namespace host {

CatalogMaintenance::CatalogMaintenance(OperationFunction operation)
    : shared_(std::make_shared<CatalogSharedState>()), operation_(std::move(operation)) {}

CatalogMaintenance::~CatalogMaintenance() {
  try {
    stop();
  } catch (...) {
    if (thread_.joinable()) thread_.detach();
  }
}

void CatalogMaintenance::cancelOperation() {
  std::shared_ptr<CatalogOperation> operation;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ++cancelGeneration_;
    operation = shared_->operation;
  }
  if (!operation) return;
  operation->cancelled = true;
  // Outside the shared mutex: the callback may need it to reach the operation.
  if (operation->cancel) operation->cancel();
}

bool CatalogMaintenance::operationRunning() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->operation != nullptr;
}

std::string CatalogMaintenance::statusText() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->operation ? std::string("host_maintenance") : shared_->lastFailure;
}

void CatalogMaintenance::stop(std::int64_t waitMs) {
  std::lock_guard<std::mutex> control(controlMutex_);
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
  }
  cancelOperation();
  bool held;
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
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
  if (thread_.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  thread_.join();
}

void runServiceCatalog(CatalogSharedState&) {}

}  // namespace host
