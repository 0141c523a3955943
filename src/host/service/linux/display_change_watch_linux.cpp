// The simulated machine keeps its display configuration in files under $ROOT/machine whose
// names begin with "display" (the registry keys' stand-in) and its display devices under
// $ROOT/machine/devices: an inotify thread counts changes to either. Keys are not opened one by
// one: any watched key stands for the display configuration files.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "foundation/platform/linux/linux_root.h"
#include "host/service/display_change_watch.h"
#include "foundation/platform/thread_start.h"

namespace host {

struct DisplayChangeWatch::Platform {
  std::function<void()> onChange;
  int fd = -1;
  std::size_t watches = 0;
  int devicesWatch = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
  mutable std::mutex mutex;
};

namespace {

void watchLoop(DisplayChangeWatch::Platform& p) {
  alignas(inotify_event) char buffer[4096];
  while (!p.stop) {
    pollfd pfd{p.fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      const bool displayFile = event.len > 0 && std::strncmp(name, "display", 7) == 0;
      if (displayFile || event.wd == p.devicesWatch) p.onChange();
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
}

}  // namespace

DisplayChangeWatch::DisplayChangeWatch(const std::vector<std::u16string>& machineKeys,
                                       bool devices, std::function<void()> onChange)
    : platform_(std::make_unique<Platform>()) {
  platform_->onChange = std::move(onChange);
  platform_->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (platform_->fd < 0) return;
  std::error_code ignored;
  const std::filesystem::path machine = linuxMachineDir();
  if (!machineKeys.empty() && std::filesystem::is_directory(machine, ignored) &&
      inotify_add_watch(platform_->fd, machine.c_str(),
                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE) >= 0) {
    ++platform_->watches;
  }
  const std::filesystem::path deviceDir = machine / "devices";
  if (devices && std::filesystem::is_directory(deviceDir, ignored)) {
    platform_->devicesWatch = inotify_add_watch(platform_->fd, deviceDir.c_str(),
                                                IN_CREATE | IN_DELETE | IN_MOVED_TO);
    if (platform_->devicesWatch >= 0) ++platform_->watches;
  }
  if (platform_->watches == 0) return;
  try {
    platform_->thread = startThread(ThreadRole::displayChangeWatch, [p = platform_.get()] { watchLoop(*p); });
  } catch (const std::exception&) {
    // Without its thread the watch is skipped, as a Windows registration that fails is: the
    // display status refresh still finds changes, later.
    ::close(platform_->fd);
    platform_->fd = -1;
    platform_->watches = 0;
  }
}

DisplayChangeWatch::~DisplayChangeWatch() { end(); }

void DisplayChangeWatch::end() {
  std::lock_guard<std::mutex> lock(platform_->mutex);
  platform_->stop = true;
  if (platform_->thread.joinable()) platform_->thread.join();
  if (platform_->fd >= 0) ::close(platform_->fd);
  platform_->fd = -1;
  platform_->watches = 0;
}

std::size_t DisplayChangeWatch::activeWatches() const {
  std::lock_guard<std::mutex> lock(platform_->mutex);
  return platform_->watches;
}

}  // namespace host
