#include <windows.h>
#include <wtsapi32.h>

#include "display/virtual/native/native_display_service.h"

namespace host {

std::uint32_t consoleDwmProcessId() {
  const DWORD console = WTSGetActiveConsoleSessionId();
  WTS_PROCESS_INFOW* processes = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &processes, &count)) return 0;
  std::uint32_t found = 0;
  for (DWORD i = 0; i < count; ++i) {
    if (processes[i].SessionId == console && processes[i].pProcessName &&
        _wcsicmp(processes[i].pProcessName, L"dwm.exe") == 0) {
      found = processes[i].ProcessId;
      break;
    }
  }
  WTSFreeMemory(processes);
  return found;
}

}  // namespace host
