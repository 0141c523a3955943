// Registry change notifications re-armed from thread-pool waits, and configuration manager
// notifications for display adapter and monitor interfaces.
#include <windows.h>
#include <cfgmgr32.h>

#include <mutex>

#include "host/service/display_change_watch.h"

// mingw-w64 10's cfgmgr32.h declares the notification types but not these two functions.
extern "C" {
DECLSPEC_IMPORT CONFIGRET WINAPI CM_Register_Notification(PCM_NOTIFY_FILTER filter, PVOID context,
                                                          PCM_NOTIFY_CALLBACK callback,
                                                          PHCMNOTIFICATION notification);
DECLSPEC_IMPORT CONFIGRET WINAPI CM_Unregister_Notification(HCMNOTIFICATION notification);
}

namespace host {

namespace {

// mingw-w64 10 may lack the interface class GUIDs under these names.
const GUID kDisplayAdapterInterface = {0x5B45201D, 0xF2F2, 0x4F3B,
                                       {0x85, 0xBB, 0x30, 0xFF, 0x1F, 0x95, 0x35, 0x99}};
const GUID kMonitorInterface = {0xE6F07B5F, 0xEE97, 0x4A90,
                                {0xB0, 0x76, 0x33, 0xF5, 0x7B, 0xF4, 0xEA, 0xA7}};

constexpr DWORD kNotifyFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET |
                                REG_NOTIFY_THREAD_AGNOSTIC;

struct KeyWatch {
  HKEY key = nullptr;
  HANDLE event = nullptr;
  HANDLE wait = nullptr;
  std::function<void()>* onChange = nullptr;

  void release() {
    if (wait) UnregisterWaitEx(wait, INVALID_HANDLE_VALUE);  // waits for a running callback
    if (key) RegCloseKey(key);
    if (event) CloseHandle(event);
    wait = nullptr;
    key = nullptr;
    event = nullptr;
  }
};

VOID CALLBACK keyChanged(PVOID context, BOOLEAN) {
  auto* watch = static_cast<KeyWatch*>(context);
  RegNotifyChangeKeyValue(watch->key, TRUE, kNotifyFilter, watch->event, TRUE);
  (*watch->onChange)();
}

DWORD CALLBACK deviceChanged(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                             PCM_NOTIFY_EVENT_DATA, DWORD) {
  // Interface arrival (0) and removal (1) only.
  if (static_cast<int>(action) < 2) (*static_cast<std::function<void()>*>(context))();
  return ERROR_SUCCESS;
}

// Wine 8 exports CM_Register_Notification as a stub that raises a non-continuable exception
// when called; there the device half of the watch counts as a failed registration.
bool deviceNotificationsAvailable() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return !ntdll || !GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace

struct DisplayChangeWatch::Platform {
  std::function<void()> onChange;
  std::vector<std::unique_ptr<KeyWatch>> keys;
  std::vector<HCMNOTIFICATION> devices;
  std::mutex mutex;
};

DisplayChangeWatch::DisplayChangeWatch(const std::vector<std::u16string>& machineKeys,
                                       bool devices, std::function<void()> onChange)
    : platform_(std::make_unique<Platform>()) {
  platform_->onChange = std::move(onChange);
  for (const std::u16string& subkey : machineKeys) {
    auto watch = std::make_unique<KeyWatch>();
    watch->onChange = &platform_->onChange;
    bool ok = RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<const wchar_t*>(subkey.c_str()),
                            0, KEY_NOTIFY, &watch->key) == ERROR_SUCCESS;
    if (!ok) watch->key = nullptr;
    ok = ok && (watch->event = CreateEventW(nullptr, FALSE, FALSE, nullptr)) != nullptr;
    ok = ok && RegNotifyChangeKeyValue(watch->key, TRUE, kNotifyFilter, watch->event, TRUE) ==
                   ERROR_SUCCESS;
    ok = ok && RegisterWaitForSingleObject(&watch->wait, watch->event, keyChanged, watch.get(),
                                           INFINITE, WT_EXECUTEDEFAULT);
    if (!ok) {
      watch->wait = nullptr;
      watch->release();
      continue;
    }
    platform_->keys.push_back(std::move(watch));
  }
  if (devices && deviceNotificationsAvailable()) {
    for (const GUID* guid : {&kDisplayAdapterInterface, &kMonitorInterface}) {
      CM_NOTIFY_FILTER filter{};
      filter.cbSize = sizeof filter;
      filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
      filter.u.DeviceInterface.ClassGuid = *guid;
      HCMNOTIFICATION notification = nullptr;
      if (CM_Register_Notification(&filter, &platform_->onChange, deviceChanged, &notification) ==
          CR_SUCCESS) {
        platform_->devices.push_back(notification);
      }
    }
  }
}

DisplayChangeWatch::~DisplayChangeWatch() { end(); }

void DisplayChangeWatch::end() {
  std::lock_guard<std::mutex> lock(platform_->mutex);
  for (HCMNOTIFICATION n : platform_->devices) CM_Unregister_Notification(n);
  platform_->devices.clear();
  for (auto& watch : platform_->keys) watch->release();
  platform_->keys.clear();
}

std::size_t DisplayChangeWatch::activeWatches() const {
  std::lock_guard<std::mutex> lock(platform_->mutex);
  return platform_->keys.size() + platform_->devices.size();
}

}  // namespace host
