// Counts display configuration changes for the readers of the host's change counters: changes
// under the graphics drivers' registry keys, and display adapter and monitor arrivals and
// removals. The callbacks run on platform threads and only call `onChange`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace host {

// The keys the service watches, under HKEY_LOCAL_MACHINE.
inline const std::vector<std::u16string>& serviceDisplayWatchKeys() {
  static const std::vector<std::u16string> keys = {
      u"SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers\\Configuration",
      u"SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers\\Connectivity"};
  return keys;
}

class DisplayChangeWatch {
 public:
  // Starts a watch per key (a key that cannot be watched is skipped) and, with `devices`, the
  // device notifications (a registration that fails is skipped).
  DisplayChangeWatch(const std::vector<std::u16string>& machineKeys, bool devices,
                     std::function<void()> onChange);
  ~DisplayChangeWatch();
  DisplayChangeWatch(const DisplayChangeWatch&) = delete;
  DisplayChangeWatch& operator=(const DisplayChangeWatch&) = delete;

  // Stops every watch and waits for running callbacks; harmless twice.
  void end();
  // How many key watches and device registrations are live (for tests and diagnostics).
  std::size_t activeWatches() const;

  struct Platform;

 private:
  std::unique_ptr<Platform> platform_;
};

}  // namespace host
