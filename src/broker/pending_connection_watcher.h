// Watches the private folder for a completed pending connection request
// (connection-request.dpapi) and tells the service to reload its registration. Pending
// connection requests are not part of this build yet: the watcher never calls back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace host {

struct PendingConnectionSettings {
  std::filesystem::path watchedFile;
  std::function<bool()> completed;  // empty in the service
  std::uint32_t firstIntervalMs = 1000;
  std::uint32_t intervalMs = 1000;
};

class PendingConnectionWatcher {
 public:
  PendingConnectionWatcher(std::function<void()> callback, PendingConnectionSettings settings)
      : callback_(std::move(callback)), settings_(std::move(settings)) {}
  PendingConnectionWatcher(const PendingConnectionWatcher&) = delete;
  PendingConnectionWatcher& operator=(const PendingConnectionWatcher&) = delete;

  const PendingConnectionSettings& settings() const { return settings_; }

 private:
  std::function<void()> callback_;
  PendingConnectionSettings settings_;
};

}  // namespace host
