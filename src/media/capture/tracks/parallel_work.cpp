#include "media/capture/tracks/parallel_work.h"

#include <stdexcept>
#include <utility>

#include "foundation/platform/thread_start.h"

namespace host {

void parallelWorkBody(ParallelWorkState& state) {
  std::unique_lock<std::mutex> lock(state.mutex);
  for (;;) {
    while (!state.stop && !state.job) state.jobPosted.wait(lock);
    if (state.stop && !state.job) return;
    std::function<void()> job = std::move(state.job);
    state.job = nullptr;
    lock.unlock();
    std::exception_ptr error = state.startFailure;
    if (!error) {
      try {
        job();
      } catch (...) {
        error = std::current_exception();
      }
    }
    job = nullptr;
    lock.lock();
    state.lastException = error;
    state.busy = false;
    state.jobDone.notify_all();
  }
}

ParallelWork::ParallelWork(std::function<std::shared_ptr<void>()> threadScope)
    : thread_(startThread(ThreadRole::parallelWork, [this, threadScope = std::move(threadScope)] {
        std::shared_ptr<void> scope;
        if (threadScope) {
          try {
            scope = threadScope();
          } catch (...) {
            std::lock_guard<std::mutex> lock(state_.mutex);
            state_.startFailure = std::current_exception();
          }
        }
        parallelWorkBody(state_);
      })) {}

ParallelWork::~ParallelWork() {
  {
    std::lock_guard<std::mutex> lock(state_.mutex);
    state_.stop = true;
  }
  state_.jobPosted.notify_all();
  thread_.join();
}

void ParallelWork::submit(std::function<void()> job, const char* busyText) {
  {
    std::lock_guard<std::mutex> lock(state_.mutex);
    if (state_.busy) {
      if (busyText) throw std::runtime_error(busyText);
      throw std::logic_error("parallel_work_busy");
    }
    state_.job = std::move(job);
    state_.busy = true;
    state_.lastException = nullptr;
  }
  state_.jobPosted.notify_all();
}

void ParallelWork::post(std::function<void()> job) { submit(std::move(job), nullptr); }
void ParallelWork::submitOutputJob(std::function<void()> job) { submit(std::move(job), "track_output_busy"); }
void ParallelWork::submitLosslessJob(std::function<void()> job) {
  submit(std::move(job), "Lossless helper is still busy");
}

std::exception_ptr ParallelWork::wait() {
  std::unique_lock<std::mutex> lock(state_.mutex);
  state_.jobDone.wait(lock, [this] { return !state_.busy; });
  return std::exchange(state_.lastException, nullptr);
}

void ParallelWork::waitRethrow() {
  if (auto error = wait()) std::rethrow_exception(error);
}

void ParallelWork::run(std::function<void()> job) {
  post(std::move(job));
  waitRethrow();
}

ParallelBands::ParallelBands(unsigned bands) {
  for (unsigned i = 1; i < bands; ++i) helpers_.push_back(std::make_unique<ParallelWork>());
}

void ParallelBands::run(const std::function<void(unsigned band)>& job) {
  for (std::size_t i = 0; i < helpers_.size(); ++i) {
    const auto band = static_cast<unsigned>(i + 1);
    helpers_[i]->post([&job, band] { job(band); });
  }
  std::exception_ptr first;
  try {
    job(0);
  } catch (...) {
    first = std::current_exception();
  }
  // Every helper is waited for, also after a failure: their bands still use the job.
  for (const auto& helper : helpers_) {
    std::exception_ptr error = helper->wait();
    if (!first) first = error;
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace host
