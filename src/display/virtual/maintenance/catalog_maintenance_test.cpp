#include "display/virtual/maintenance/catalog_maintenance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace host {
namespace {

// Starts a runner thread holding one operation; `ignoreCancel` keeps it past any cancel.
void startHeldOperation(CatalogMaintenance& runner, std::promise<void>& finish, bool ignoreCancel,
                        std::atomic<int>& cancels) {
  auto operation = std::make_shared<CatalogOperation>();
  auto finished = std::make_shared<std::shared_future<void>>(finish.get_future().share());
  operation->cancel = [&cancels, finish = &finish, ignoreCancel] {
    ++cancels;
    if (!ignoreCancel) finish->set_value();
  };
  {
    std::lock_guard<std::mutex> lock(runner.shared()->mutex);
    runner.shared()->operation = operation;
  }
  runner.thread() = std::thread([shared = runner.shared(), finished] {
    finished->wait();
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->operation.reset();
    shared->changed.notify_all();
  });
}

TEST(CatalogMaintenance, StopJoinsARunnerWhoseOperationHonoursTheCancel) {
  CatalogMaintenance runner(runServiceCatalog);
  std::promise<void> finish;
  std::atomic<int> cancels{0};
  startHeldOperation(runner, finish, false, cancels);
  EXPECT_TRUE(runner.operationRunning());
  runner.stop();
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_FALSE(runner.thread().joinable());
  EXPECT_FALSE(runner.operationRunning());
  EXPECT_TRUE(runner.shared()->stop);
}

TEST(CatalogMaintenance, StopDetachesARunnerThatIgnoresTheCancelAfterTheWait) {
  std::promise<void> finish;
  std::atomic<int> cancels{0};
  std::shared_ptr<CatalogSharedState> shared;
  {
    CatalogMaintenance runner(runServiceCatalog);
    shared = runner.shared();
    startHeldOperation(runner, finish, true, cancels);
    const auto begin = std::chrono::steady_clock::now();
    runner.stop(200);
    const auto waited = std::chrono::steady_clock::now() - begin;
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

TEST(CatalogMaintenance, CancelWithoutAnOperationOnlyCountsAndStopWithoutAThreadReturns) {
  CatalogMaintenance runner(runServiceCatalog);
  runner.cancelOperation();
  runner.cancelOperation();
  EXPECT_EQ(runner.cancelGeneration(), 2u);
  runner.stop();
  runner.stop();
}

}  // namespace
}  // namespace host
