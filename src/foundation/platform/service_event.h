// The event the service signals to stop its threads: what a thread below the service (the
// autologon start-up, the spooler recovery) holds to be told to end.
#pragma once

#include <memory>

namespace host {

// A Windows event: manual reset stays set until closed; auto reset wakes one wait and clears.
class ServiceEvent {
 public:
  virtual ~ServiceEvent() = default;
  virtual bool set() = 0;
};
using ServiceEventPtr = std::shared_ptr<ServiceEvent>;

}  // namespace host
