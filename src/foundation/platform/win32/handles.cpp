#include "foundation/platform/win32/handles.h"

#include <setupapi.h>
#include <winhttp.h>

#include <type_traits>

namespace host {

static_assert(std::is_same_v<WinHttpHandleValue, HINTERNET>);
static_assert(std::is_same_v<DeviceInfoListValue, HDEVINFO>);

void resetHandleToInvalid(HANDLE& handle) noexcept {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

void closeHandleIfSet(HANDLE& handle) noexcept {
    if (handle != nullptr) ::CloseHandle(handle);
    handle = nullptr;
}

void closeHandleUnchecked(HANDLE& handle) noexcept {
    ::CloseHandle(handle);
    handle = nullptr;
}

void releaseAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST& list) noexcept {
    if (list != nullptr) ::DeleteProcThreadAttributeList(list);
    list = nullptr;
}

void releaseDeviceInfoList(DeviceInfoListValue& list) noexcept {
    if (list != INVALID_HANDLE_VALUE && list != nullptr) ::SetupDiDestroyDeviceInfoList(list);
    list = INVALID_HANDLE_VALUE;
}

void releaseWinHttpHandle(WinHttpHandleValue& handle) noexcept {
    if (handle != nullptr) ::WinHttpCloseHandle(handle);
    handle = nullptr;
}

void releaseRegistryKey(HKEY& key) noexcept {
    if (key != nullptr) ::RegCloseKey(key);
    key = nullptr;
}

void releaseServiceHandle(SC_HANDLE& handle) noexcept {
    if (handle != nullptr) ::CloseServiceHandle(handle);
    handle = nullptr;
}

}  // namespace host
