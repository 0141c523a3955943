// The kernel objects the service main loop waits on (its stop and wake events), the wait on both,
// Winsock start-up and the machine tick: the service process's platform calls outside the
// service control manager.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/platform/service_event.h"

namespace host {

inline constexpr std::uint32_t kServiceWaitTimeout = 258;         // WAIT_TIMEOUT
inline constexpr std::uint32_t kServiceWaitFailed = 0xFFFFFFFFu;  // WAIT_FAILED

struct ServiceEventAccess {
  // Unsignalled event; null with the Windows error on failure.
  std::function<ServiceEventPtr(bool manualReset, std::uint32_t& error)> create;
  // WaitForMultipleObjects(any) on two events: 0 or 1 for the signalled one, kServiceWaitTimeout
  // or kServiceWaitFailed.
  std::function<std::uint32_t(ServiceEvent& first, ServiceEvent& second, std::uint32_t timeoutMs)>
      waitAny;
  // Waits on one event: true when signalled within the time-out.
  std::function<bool(ServiceEvent& event, std::uint32_t timeoutMs)> wait;
  // A second handle on the same event with SYNCHRONIZE access only; null on failure.
  std::function<ServiceEventPtr(ServiceEvent& event)> duplicateForWait;
  // WSAStartup(2.2) and WSACleanup.
  std::function<bool()> startSockets;
  std::function<void()> cleanupSockets;
  // Milliseconds since the machine started (GetTickCount64).
  std::function<std::uint64_t()> tickMs;
  std::function<std::uint32_t()> processId;
  // Calls onTerminate when the process is asked to end (SIGTERM or SIGINT on Linux) until the
  // returned holder ends; empty where the service control manager is the only way to stop.
  std::function<std::shared_ptr<void>(std::function<void()> onTerminate)> watchTermination;
};

ServiceEventAccess platformServiceEventAccess();

}  // namespace host
