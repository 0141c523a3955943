// The service's owner of the autologon start-up recovery, which runs the console tool with
// "--windows-autologon-startup-recovery" once per service start. The recovery is not part of
// this build yet: the owner records its state and starts nothing.
#pragma once

#include <atomic>

#include "foundation/platform/service_event.h"

namespace host::autologon {

class WindowsAutologonStartupOwner {
 public:
  // Once per owner and only while not stopping: queues the recovery with its own duplicate of
  // the service's stop event.
  void start(ServiceEvent& stopEvent);
  // While a run is pending: records its outcome without waiting.
  void poll();
  // The service's stop: afterwards the owner starts nothing and is not polled.
  void setStopFlags() { stopping_ = true; }

  bool started() const { return started_; }
  bool stopping() const { return stopping_; }

 private:
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace host::autologon
