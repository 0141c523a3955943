// The service agent's one thumbnail thread: at most one thumbnail job runs at a time, and a
// request that comes while one runs is refused (the agent answers it "busy"), unless it is the
// running job's own request asked again, which that job answers.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace host {

class ThumbnailJobRunner {
public:
    ThumbnailJobRunner() = default;
    ~ThumbnailJobRunner();  // waits for a running job
    ThumbnailJobRunner(const ThumbnailJobRunner&) = delete;
    ThumbnailJobRunner& operator=(const ThumbnailJobRunner&) = delete;

    enum class Start { started, busy, alreadyRunning };
    // busy while another job runs, alreadyRunning while the job of this `id` runs. Otherwise
    // joins the previous (ended) thread and starts `job` on a new one; the job's exceptions are
    // swallowed. Throws std::system_error when no thread can be started.
    Start start(const std::string& id, std::function<void()> job);
    // Waits for a running job; later starts work again.
    void join();
    bool busy();

private:
    std::mutex mutex_;
    std::thread thread_;
    bool busy_ = false;
    std::string id_;  // the running job's
};

}  // namespace host
