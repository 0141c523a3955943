// A worker thread that runs one job at a time for its submitter and hands back the job's
// exception: the thread of a stream's second track, and the lossless tile helper. And a set of
// them that runs one job in bands with its caller: the capture's NV12 conversion of a large
// picture.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

// State of one ParallelWork worker thread.
struct ParallelWorkState {
  std::mutex mutex;
  std::condition_variable jobPosted;
  std::condition_variable jobDone;
  std::function<void()> job;
  bool busy = false;
  bool stop = false;
  std::exception_ptr lastException;
  // A failed start of the thread's scope: every job ends with it instead of running.
  std::exception_ptr startFailure;
};

// Thread body: runs one posted job at a time, keeping its exception; a job posted before the stop
// is still run. The thread never ends because of a job's exception.
void parallelWorkBody(ParallelWorkState& state);

class ParallelWork {
 public:
  // threadScope, when set, runs first on the new thread and the object it returns is held until
  // the thread ends (COM and Media Foundation for a track's helper).
  explicit ParallelWork(std::function<std::shared_ptr<void>()> threadScope = {});
  ~ParallelWork();
  ParallelWork(const ParallelWork&) = delete;
  ParallelWork& operator=(const ParallelWork&) = delete;

  // Posts a job into the empty slot; throws std::logic_error while a job is still busy.
  void post(std::function<void()> job);
  // Waits until the posted job is done; returns its exception (null when it ended normally).
  std::exception_ptr wait();
  // post + wait, rethrowing the job's exception on the caller's thread.
  void run(std::function<void()> job);

  // Post refused with std::runtime_error "track_output_busy" / "Lossless helper is still busy".
  void submitOutputJob(std::function<void()> job);
  void submitLosslessJob(std::function<void()> job);
  // Waits and rethrows what the job left.
  void waitRethrow();

 private:
  void submit(std::function<void()> job, const char* busyText);

  ParallelWorkState state_;
  std::thread thread_;
};

// One job cut into bands, run by the caller and bands - 1 helper threads together.
class ParallelBands {
 public:
  // bands: at least 1 (0 counts as 1); bands - 1 helper threads are started.
  explicit ParallelBands(unsigned bands);
  unsigned bands() const { return static_cast<unsigned>(helpers_.size()) + 1; }
  // Calls job(band) once for every band, band 0 on the caller's thread and the others on the
  // helpers, and returns when all have ended; then rethrows the exception of the lowest band
  // that threw.
  void run(const std::function<void(unsigned band)>& job);

 private:
  std::vector<std::unique_ptr<ParallelWork>> helpers_;
};

}  // namespace host
