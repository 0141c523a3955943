#include <winsock2.h>
#include <windows.h>

#include "servicecontrol/service_events.h"

namespace host {

namespace {

class WindowsEvent : public ServiceEvent {
 public:
  explicit WindowsEvent(HANDLE handle) : handle_(handle) {}
  ~WindowsEvent() override {
    if (handle_) CloseHandle(handle_);
  }
  WindowsEvent(const WindowsEvent&) = delete;
  WindowsEvent& operator=(const WindowsEvent&) = delete;
  bool set() override { return SetEvent(handle_) != FALSE; }
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_;
};

HANDLE handleOf(ServiceEvent& event) {
  auto* e = dynamic_cast<WindowsEvent*>(&event);
  return e ? e->handle() : nullptr;
}

}  // namespace

ServiceEventAccess platformServiceEventAccess() {
  ServiceEventAccess access;
  access.create = [](bool manualReset, std::uint32_t& error) -> ServiceEventPtr {
    HANDLE handle = CreateEventW(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
    if (!handle) {
      error = GetLastError();
      return nullptr;
    }
    return std::make_shared<WindowsEvent>(handle);
  };
  access.waitAny = [](ServiceEvent& first, ServiceEvent& second,
                      std::uint32_t timeoutMs) -> std::uint32_t {
    HANDLE handles[2] = {handleOf(first), handleOf(second)};
    if (!handles[0] || !handles[1]) return kServiceWaitFailed;
    const DWORD result = WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
    if (result == WAIT_OBJECT_0 || result == WAIT_OBJECT_0 + 1) return static_cast<std::uint32_t>(result - WAIT_OBJECT_0);
    if (result == WAIT_TIMEOUT) return kServiceWaitTimeout;
    return kServiceWaitFailed;
  };
  access.wait = [](ServiceEvent& event, std::uint32_t timeoutMs) {
    HANDLE handle = handleOf(event);
    return handle && WaitForSingleObject(handle, timeoutMs) == WAIT_OBJECT_0;
  };
  access.duplicateForWait = [](ServiceEvent& event) -> ServiceEventPtr {
    HANDLE source = handleOf(event);
    HANDLE copy = nullptr;
    if (!source || !DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy,
                                    SYNCHRONIZE, FALSE, 0)) {
      return nullptr;
    }
    return std::make_shared<WindowsEvent>(copy);
  };
  access.startSockets = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  };
  access.cleanupSockets = [] { WSACleanup(); };
  access.tickMs = [] { return static_cast<std::uint64_t>(GetTickCount64()); };
  access.processId = [] { return static_cast<std::uint32_t>(GetCurrentProcessId()); };
  return access;
}

}  // namespace host
