// The thumbnail helper in the console session: ZorvaneHost "--thumbnail-capture" started with
// the session user's token on winsta0\default, without a window, inside a kill-on-close job,
// with only its standard output handle inherited (standard input and error closed). The
// service reads the output on a thread of its own and ends the job at the time-out.
#include <windows.h>

#include <userenv.h>
#include <wtsapi32.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/process_facts.h"
#include "host/bridge/reports/thumbnail_service.h"
#include "foundation/platform/thread_start.h"

namespace host {
namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE value) : h(value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

}  // namespace

std::optional<std::string> runThumbnailHelper(const std::u16string& executable, std::uint32_t sessionId,
                                              std::uint32_t timeoutMs) {
  Handle userToken;
  if (!WTSQueryUserToken(sessionId, &userToken.h)) return std::nullopt;
  Handle primary;
  if (!DuplicateTokenEx(userToken.h, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &primary.h))
    return std::nullopt;
  void* environment = nullptr;
  if (!CreateEnvironmentBlock(&environment, primary.h, FALSE)) environment = nullptr;

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle readEnd, writeEnd;
  if (!CreatePipe(&readEnd.h, &writeEnd.h, &inherit, 65536) ||
      !SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0)) {
    if (environment) DestroyEnvironmentBlock(environment);
    return std::nullopt;
  }

  // Only the pipe's write end is handed to the helper.
  SIZE_T attributeBytes = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeBytes);
  std::vector<unsigned char> attributeStore(attributeBytes);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStore.data());
  HANDLE inherited[] = {writeEnd.h};
  bool attributesReady = InitializeProcThreadAttributeList(attributes, 1, 0, &attributeBytes) &&
                         UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                   sizeof(inherited), nullptr, nullptr);

  std::wstring application(executable.begin(), executable.end());
  std::wstring commandLine = L"\"" + application + L"\" --thumbnail-capture";
  std::wstring directory = application.substr(0, application.find_last_of(L'\\') + 1);
  wchar_t desktop[] = L"winsta0\\default";

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.lpDesktop = desktop;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = nullptr;
  startup.StartupInfo.hStdOutput = writeEnd.h;
  startup.StartupInfo.hStdError = nullptr;
  startup.lpAttributeList = attributesReady ? attributes : nullptr;

  Handle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  PROCESS_INFORMATION process{};
  const bool started =
      attributesReady && job.h != nullptr &&
      SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof(limits)) &&
      CreateProcessAsUserW(primary.h, application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                               EXTENDED_STARTUPINFO_PRESENT,
                           environment, directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo,
                           &process);
  if (attributesReady) DeleteProcThreadAttributeList(attributes);
  if (environment) DestroyEnvironmentBlock(environment);
  writeEnd.reset();
  if (!started) return std::nullopt;
  Handle processHandle(process.hProcess);
  Handle threadHandle(process.hThread);
  if (!AssignProcessToJobObject(job.h, processHandle.h)) {
    TerminateProcess(processHandle.h, 1);
    return std::nullopt;
  }
  // The reader ends at the end of the output (the helper exited or was ended with its job).
  std::string output;
  bool overflow = false;
  std::thread reader;
  try {
    reader = startThread(ThreadRole::thumbnailOutput, [&] {
      char buffer[4096];
      DWORD read = 0;
      while (ReadFile(readEnd.h, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        if (output.size() + read > kThumbnailHelperOutputBytes) {
          overflow = true;
          break;
        }
        output.append(buffer, read);
      }
    });
  } catch (const std::exception&) {
    // Unheard, the helper is ended before it ran: no shot this time.
    TerminateProcess(processHandle.h, 1);
    return std::nullopt;
  }
  ResumeThread(threadHandle.h);
  const bool exited = WaitForSingleObject(processHandle.h, timeoutMs) == WAIT_OBJECT_0;
  if (!exited) TerminateJobObject(job.h, 1);
  // The job is gone now, and with it every holder of the pipe's write end.
  job.reset();
  reader.join();
  if (!exited || overflow) return std::nullopt;
  return output;
}

std::optional<std::string> runThumbnailHelper(std::uint32_t sessionId, std::uint32_t timeoutMs) {
  return runThumbnailHelper(hostExecutablePath(), sessionId, timeoutMs);
}

}  // namespace host
