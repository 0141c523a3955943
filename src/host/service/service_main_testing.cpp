#include "host/service/service_main_testing.h"

#include <stdexcept>

namespace host::testing {

void CallLog::add(std::string call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> CallLog::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

bool CallLog::contains(const std::string& call) const {
  for (const auto& c : calls()) {
    if (c == call) return true;
  }
  return false;
}

std::vector<std::string> CallLog::only(const std::vector<std::string>& prefixes) const {
  std::vector<std::string> kept;
  for (const auto& c : calls()) {
    for (const auto& p : prefixes) {
      if (c.rfind(p, 0) == 0) {
        kept.push_back(c);
        break;
      }
    }
  }
  return kept;
}

void RecordingComponents::add(std::string call) {
  const bool fail = !throwIn.empty() && call == throwIn;
  log_->add(std::move(call));
  if (fail) throw std::runtime_error("injected failure in " + throwIn);
}

void RecordingComponents::startPendingConnectionWatcher(std::function<void()> callback) {
  add("startPendingConnectionWatcher");
  pendingCallback_ = std::move(callback);
}

void RecordingComponents::stopAutologon() {
  add("stopAutologon");
  autologonStopping_ = true;
  if (beforeStop) beforeStop();
}

void RecordingComponents::nativeMaintenanceTick() {
  add("nativeMaintenanceTick");
  if (onPass) onPass();
}

bool RecordingComponents::loadCredential() {
  add("loadCredential");
  if (credentialThrows) throw std::runtime_error("Protected host credential is invalid");
  return credentialStored;
}

void RecordingComponents::bridgeHandleSessionChanges(const std::vector<SessionChange>& changes) {
  add("bridgeHandleSessionChanges(" + std::to_string(changes.size()) + ")");
  for (const SessionChange& c : changes) {
    log_->add("change(" + std::to_string(c.eventType) + "," + std::to_string(c.sessionId) + ")");
  }
  if (onSessionChanges) onSessionChanges();
}

FakeServiceManager::FakeServiceManager() = default;

FakeServiceManager::~FakeServiceManager() {
  if (thread_.joinable()) {
    // A test that failed early: stop the service so its thread can end.
    control(kServiceControlStop);
    thread_.join();
  }
}

ServiceHostAccess FakeServiceManager::access() {
  ServiceHostAccess a;
  a.runDispatcher = [this](const std::u16string& name,
                           std::function<void(const std::u16string&)> serviceMain,
                           std::uint32_t& error) {
    if (dispatcherFails) {
      error = kErrorFailedServiceControllerConnect;
      return false;
    }
    std::thread main([&] { serviceMain(name); });
    main.join();
    return true;
  };
  a.registerHandler = [this](const std::u16string&, ServiceControlHandler handler,
                             std::uint32_t& error) -> ServiceStatusHandle {
    if (registerFails) {
      error = 1083;
      return {};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
    return std::make_shared<int>(1);
  };
  a.setStatus = [this](const ServiceStatusHandle&, const ServiceStatusProcess& status,
                       std::uint32_t&) {
    if (onReport) onReport(status);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(status);
    }
    changed_.notify_all();
    return true;
  };
  return a;
}

void FakeServiceManager::start(const ServiceMainAccess& main, const std::u16string& name,
                               bool qa) {
  thread_ = std::thread([this, main, name, qa] {
    try {
      runService(main, name, qa);
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = e.what();
    }
    done_ = true;
    changed_.notify_all();
  });
}

bool FakeServiceManager::join(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, limit, [this] { return done_.load(); })) return false;
  lock.unlock();
  thread_.join();
  return true;
}

std::string FakeServiceManager::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

bool FakeServiceManager::waitForState(std::uint32_t state, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    for (const auto& r : reports_) {
      if (r.currentState == state) return true;
    }
    return done_.load();
  }) && [&] {
    for (const auto& r : reports_) {
      if (r.currentState == state) return true;
    }
    return false;
  }();
}

std::uint32_t FakeServiceManager::control(std::uint32_t control, std::uint32_t eventType,
                                          std::uint32_t sessionId) {
  ServiceControlHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = handler_;
  }
  if (!handler) return kErrorServiceNotActive;
  return handler(ServiceControlEvent{control, eventType, sessionId});
}

std::vector<ServiceStatusProcess> FakeServiceManager::reports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

}  // namespace host::testing
