// Sampling on Windows: GetSystemTimes, GlobalMemoryStatusEx, GetProcessTimes, the PDH GPU engine
// counters, DXGI adapter identities, the D3DKMT scheduling priority calls, and SetupAPI /
// DevicePower / GetAdaptersAddresses for the wake-capable network adapters.
#include <winsock2.h>
#include <windows.h>
#include <cfgmgr32.h>
#include <devguid.h>
#include <dxgi1_4.h>
#include <iphlpapi.h>
#include <pdh.h>
#include <pdhmsg.h>
#include <setupapi.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/time/last_wake.h"
#include "foundation/diagnostics/sampling.h"

namespace host {

namespace {

std::uint64_t fileTime64(const FILETIME& ft) {
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

std::uint32_t activeProcessors() { return GetActiveProcessorCount(ALL_PROCESSOR_GROUPS); }

std::string narrow(const wchar_t* text, int length = -1) {
  if (!text) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  if (length < 0 && !out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

struct PdhQuery {
  PDH_HQUERY handle = nullptr;
  ~PdhQuery() {
    if (handle) PdhCloseQuery(handle);
  }
};

}  // namespace

ResourceSampler ResourceSampler::System() {
  ResourceSampler sampler;
  sampler.cpuTimes = [](CpuTimes& out) {
    FILETIME idle, kernel, user;
    if (!GetSystemTimes(&idle, &kernel, &user)) return false;
    out.idle = fileTime64(idle);
    out.kernel = fileTime64(kernel);
    out.user = fileTime64(user);
    return true;
  };
  sampler.memory = [](MemoryStatus& out) {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return false;
    out.totalPhysical = status.ullTotalPhys;
    out.availablePhysical = status.ullAvailPhys;
    return true;
  };
  std::uint32_t count = activeProcessors();
  if (count == 0) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    count = info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
  }
  sampler.cpuCount = count;
  sampler.uptime = secondsSinceLastWake;
  return sampler;
}

ProcessCpuAccess platformProcessCpuAccess() {
  ProcessCpuAccess access;
  access.processCpuTime = []() -> std::optional<std::uint64_t> {
    FILETIME creation, exit, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) {
      return std::nullopt;
    }
    return fileTime64(kernel) + fileTime64(user);
  };
  access.now100ns = [] {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    const auto c = static_cast<std::uint64_t>(counter.QuadPart);
    const auto f = static_cast<std::uint64_t>(frequency.QuadPart);
    return (c / f) * 10000000ULL + (c % f) * 10000000ULL / f;
  };
  access.activeProcessors = activeProcessors;
  return access;
}

GpuCounterAccess platformGpuCounterAccess() {
  GpuCounterAccess access;
  access.readRunningTime = []() -> std::optional<std::vector<GpuCounterItem>> {
    PdhQuery query;
    if (PdhOpenQueryW(nullptr, 0, &query.handle) != ERROR_SUCCESS) return std::nullopt;
    PDH_HCOUNTER counter = nullptr;
    if (PdhAddEnglishCounterW(query.handle, L"\\GPU Engine(*)\\Running Time", 0, &counter) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    if (PdhCollectQueryData(query.handle) != ERROR_SUCCESS) return std::nullopt;
    DWORD bytes = 0;
    DWORD count = 0;
    if (static_cast<DWORD>(PdhGetRawCounterArrayW(counter, &bytes, &count, nullptr)) !=
            static_cast<DWORD>(PDH_MORE_DATA) ||
        bytes == 0) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> buffer(bytes);
    auto* items = reinterpret_cast<PDH_RAW_COUNTER_ITEM_W*>(buffer.data());
    if (PdhGetRawCounterArrayW(counter, &bytes, &count, items) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::vector<GpuCounterItem> result;
    result.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
      result.push_back(GpuCounterItem{narrow(items[i].szName), items[i].RawValue.FirstValue});
    }
    return result;
  };
  return access;
}

AdapterIds adapterIdsForLuid(std::optional<std::uint64_t> luid) {
  if (!luid) return {0, 0};
  IDXGIFactory4* factory = nullptr;
  if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory4), reinterpret_cast<void**>(&factory))) ||
      !factory) {
    return {1, 0};
  }
  LUID id;
  id.HighPart = static_cast<LONG>(*luid >> 32);
  id.LowPart = static_cast<DWORD>(*luid & 0xFFFFFFFFu);
  IDXGIAdapter1* adapter = nullptr;
  AdapterIds ids{1, 0};
  if (SUCCEEDED(factory->EnumAdapterByLuid(id, __uuidof(IDXGIAdapter1),
                                           reinterpret_cast<void**>(&adapter))) &&
      adapter) {
    DXGI_ADAPTER_DESC1 desc{};
    if (SUCCEEDED(adapter->GetDesc1(&desc))) ids = {desc.VendorId, desc.DeviceId};
    adapter->Release();
  }
  factory->Release();
  return ids;
}

namespace {

// The D3DKMT records as the kernel thunks take them; mingw-w64 10 has no d3dkmthk.h.
using NtStatus = LONG;
struct KmtOpenAdapterFromLuid {
  LUID AdapterLuid;
  UINT hAdapter;
};
struct KmtQueryAdapterInfo {
  UINT hAdapter;
  UINT Type;
  void* pPrivateDriverData;
  UINT PrivateDriverDataSize;
};
struct KmtCloseAdapter {
  UINT hAdapter;
};
using OpenFromLuidFn = NtStatus(APIENTRY*)(KmtOpenAdapterFromLuid*);
using QueryAdapterInfoFn = NtStatus(APIENTRY*)(const KmtQueryAdapterInfo*);
using CloseAdapterFn = NtStatus(APIENTRY*)(const KmtCloseAdapter*);
using GetPriorityFn = NtStatus(APIENTRY*)(HANDLE, int*);
using SetPriorityFn = NtStatus(APIENTRY*)(HANDLE, int);
constexpr UINT kQueryWddm27Caps = 70;

template <typename Fn>
Fn gdiExport(const char* name) {
  HMODULE gdi = GetModuleHandleW(L"gdi32.dll");
  if (!gdi) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(gdi, name)));
}

std::optional<bool> hardwareSchedulingEnabled(std::uint64_t luid) {
  auto open = gdiExport<OpenFromLuidFn>("D3DKMTOpenAdapterFromLuid");
  auto query = gdiExport<QueryAdapterInfoFn>("D3DKMTQueryAdapterInfo");
  auto close = gdiExport<CloseAdapterFn>("D3DKMTCloseAdapter");
  if (!open || !query || !close) return std::nullopt;
  KmtOpenAdapterFromLuid openArgs{};
  openArgs.AdapterLuid.HighPart = static_cast<LONG>(luid >> 32);
  openArgs.AdapterLuid.LowPart = static_cast<DWORD>(luid & 0xFFFFFFFFu);
  if (open(&openArgs) < 0) return std::nullopt;
  UINT caps = 0;
  KmtQueryAdapterInfo queryArgs{openArgs.hAdapter, kQueryWddm27Caps, &caps, sizeof caps};
  const NtStatus status = query(&queryArgs);
  KmtCloseAdapter closeArgs{openArgs.hAdapter};
  close(&closeArgs);
  if (status < 0) return std::nullopt;
  return (caps & 0x2u) != 0;
}

bool enableIncreaseBasePriority() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    return false;
  }
  bool ok = false;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueW(nullptr, L"SeIncreaseBasePriorityPrivilege",
                            &privileges.Privileges[0].Luid)) {
    SetLastError(ERROR_SUCCESS);
    ok = AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
         GetLastError() == ERROR_SUCCESS;
  }
  CloseHandle(token);
  return ok;
}

}  // namespace

GpuPriorityAccess windowsGpuPriorityAccess() {
  GpuPriorityAccess access;
  const auto get = gdiExport<GetPriorityFn>("D3DKMTGetProcessSchedulingPriorityClass");
  const auto set = gdiExport<SetPriorityFn>("D3DKMTSetProcessSchedulingPriorityClass");
  access.hardwareScheduling = hardwareSchedulingEnabled;
  access.enablePrivilege = enableIncreaseBasePriority;
  // A gdi32 without the exports (before Windows 10, or Wine) reads as an unknown class that
  // cannot be set: the stream then keeps the class it has.
  access.getPriorityClass = [get]() -> std::optional<int> {
    int value = 0;
    if (get == nullptr || get(GetCurrentProcess(), &value) < 0) return std::nullopt;
    return value;
  };
  access.setPriorityClass = [set](int value) { return set != nullptr && set(GetCurrentProcess(), value) >= 0; };
  return access;
}

GpuPriorityAccess platformGpuPriorityAccess() { return windowsGpuPriorityAccess(); }

namespace {

struct DevInfo {
  HDEVINFO handle = INVALID_HANDLE_VALUE;
  ~DevInfo() {
    if (handle != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(handle);
  }
};

struct RegKey {
  HKEY handle = nullptr;
  ~RegKey() {
    if (handle && handle != INVALID_HANDLE_VALUE) RegCloseKey(handle);
  }
};

// A string value of at most `maxBytes`; nothing when absent, too long or of another type.
std::optional<std::wstring> readString(HKEY key, const wchar_t* name, DWORD maxBytes) {
  std::vector<wchar_t> buffer(maxBytes / sizeof(wchar_t) + 1, L'\0');
  DWORD type = 0;
  DWORD size = maxBytes;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                       &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  buffer[size / sizeof(wchar_t)] = L'\0';
  return std::wstring(buffer.data());
}

std::optional<std::wstring> deviceText(HDEVINFO set, SP_DEVINFO_DATA& data, DWORD property) {
  wchar_t buffer[256] = {};  // 510 bytes of text at most
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyW(set, &data, property, &type,
                                         reinterpret_cast<BYTE*>(buffer), 510, nullptr) ||
      type != REG_SZ) {
    return std::nullopt;
  }
  buffer[255] = L'\0';
  return std::wstring(buffer);
}

using DevicePowerOpenFn = BOOLEAN(WINAPI*)(ULONG);
using DevicePowerEnumFn = BOOLEAN(WINAPI*)(ULONG, ULONG, ULONG, PBYTE, PULONG);
using DevicePowerCloseFn = BOOLEAN(WINAPI*)();
constexpr ULONG kDeviceQueryPresentWakeEnabled = 0x28000000;
constexpr ULONG kDeviceWakeFromD0ToD3 = 0xF0;

std::optional<std::set<std::string>> wakeEnabledDeviceNames() {
  HMODULE powrprof = LoadLibraryExW(L"powrprof.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!powrprof) return std::nullopt;
  auto open = reinterpret_cast<DevicePowerOpenFn>(
      reinterpret_cast<void*>(GetProcAddress(powrprof, "DevicePowerOpen")));
  auto enumerate = reinterpret_cast<DevicePowerEnumFn>(
      reinterpret_cast<void*>(GetProcAddress(powrprof, "DevicePowerEnumDevices")));
  auto close = reinterpret_cast<DevicePowerCloseFn>(
      reinterpret_cast<void*>(GetProcAddress(powrprof, "DevicePowerClose")));
  std::optional<std::set<std::string>> names;
  if (open && enumerate && close && open(0)) {
    names.emplace();
    for (ULONG index = 0; index < 4096; ++index) {
      wchar_t name[512] = {};
      ULONG size = sizeof name;
      if (!enumerate(index, kDeviceQueryPresentWakeEnabled, kDeviceWakeFromD0ToD3,
                     reinterpret_cast<BYTE*>(name), &size)) {
        break;
      }
      name[511] = L'\0';
      names->insert(narrow(name));
    }
    close();
  }
  FreeLibrary(powrprof);
  return names;
}

}  // namespace

WakeAdapterFacts platformWakeAdapterFacts() {
  WakeAdapterFacts facts;
  DevInfo set;
  set.handle = SetupDiGetClassDevsW(&GUID_DEVCLASS_NET, nullptr, nullptr, DIGCF_PRESENT);
  if (set.handle == INVALID_HANDLE_VALUE) throw std::runtime_error("wake_adapters_unavailable");
  for (DWORD index = 0; index < 1024; ++index) {
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInfo(set.handle, index, &data)) break;
    wchar_t instance[MAX_DEVICE_ID_LEN] = {};
    if (!SetupDiGetDeviceInstanceIdW(set.handle, &data, instance, MAX_DEVICE_ID_LEN, nullptr)) {
      continue;
    }
    WakeDevice device;
    device.instanceId = narrow(instance);
    if (device.instanceId.size() < 4) continue;
    const std::string prefix = device.instanceId.substr(0, 4);
    if (_stricmp(prefix.c_str(), "PCI\\") != 0 && _stricmp(prefix.c_str(), "USB\\") != 0) continue;
    RegKey driver;
    driver.handle = SetupDiOpenDevRegKey(set.handle, &data, DICS_FLAG_GLOBAL, 0, DIREG_DRV,
                                         KEY_QUERY_VALUE);
    if (driver.handle == INVALID_HANDLE_VALUE) {
      driver.handle = nullptr;
      continue;
    }
    if (auto id = readString(driver.handle, L"NetCfgInstanceId", 126)) {
      device.netCfgInstanceId = narrow(id->c_str());
    }
    if (auto magic = readString(driver.handle, L"*WakeOnMagicPacket", 14)) {
      device.magicPacket = *magic != L"0";
    }
    if (device.netCfgInstanceId.empty()) continue;
    auto name = deviceText(set.handle, data, SPDRP_FRIENDLYNAME);
    if (!name) name = deviceText(set.handle, data, SPDRP_DEVICEDESC);
    device.name = name ? narrow(name->c_str()) : std::string();
    facts.devices.push_back(std::move(device));
  }
  facts.wakeEnabledNames = wakeEnabledDeviceNames();

  ULONG size = 16384;
  std::vector<std::uint8_t> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  const ULONG flags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                      GAA_FLAG_SKIP_DNS_SERVER;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buffer.assign(size, 0);
    status = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (status != ERROR_BUFFER_OVERFLOW) break;
  }
  if (status == ERROR_NO_DATA) {
    facts.adapters.clear();
    facts.devices.clear();
    return facts;
  }
  if (status != ERROR_SUCCESS) throw std::runtime_error("wake_adapters_unavailable");
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    NetworkAdapterEntry entry;
    entry.adapterName = a->AdapterName ? a->AdapterName : "";
    entry.ifType = a->IfType;
    entry.physicalAddress.assign(a->PhysicalAddress,
                                 a->PhysicalAddress + std::min<ULONG>(a->PhysicalAddressLength,
                                                                      MAX_ADAPTER_ADDRESS_LENGTH));
    facts.adapters.push_back(std::move(entry));
  }
  return facts;
}

}  // namespace host
