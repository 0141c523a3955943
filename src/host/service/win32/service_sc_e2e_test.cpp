// The built ZorvaneHost as a real Windows service: installed and driven with sc.exe and the
// service control manager (under Wine, which needs its wineserver kept up for services).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/files/data_dir.h"
#include "foundation/time/wait_testing.h"

namespace host {
namespace {

constexpr wchar_t kTestService[] = L"ZorvaneHostScTest";

std::wstring programFolder() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring text(path);
  return text.substr(0, text.find_last_of(L"\\/"));
}

// Runs a command line, waits at most 60 s; the exit code, or -1.
int run(std::wstring commandLine) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &process)) {
    return -1;
  }
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &code);
  } else {
    TerminateProcess(process.hProcess, 1);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

DWORD serviceState(SC_HANDLE service) {
  SERVICE_STATUS status{};
  return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

bool waitForState(SC_HANDLE service, DWORD state) {
  return testing::eventually([&] { return serviceState(service) == state; }, std::chrono::seconds(60));
}

std::string readFrom(const std::filesystem::path& file, std::uintmax_t offset) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ServiceUnderTheManager, InstalledWithScItRunsReloadsAndStops) {
  ensureHostDataDirectories();
  const std::filesystem::path events = hostDataDirectory() / "events.jsonl";
  std::error_code ignored;
  const std::uintmax_t before =
      std::filesystem::exists(events, ignored) ? std::filesystem::file_size(events, ignored) : 0;

  const std::wstring binary = programFolder() + L"\\ZorvaneHost.exe";
  run(std::wstring(L"sc.exe delete ") + kTestService);  // left over from an aborted run
  ASSERT_EQ(run(std::wstring(L"sc.exe create ") + kTestService + L" binPath= \"\\\"" + binary +
                L"\\\" --service --name " + kTestService + L"\""),
            0);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = OpenServiceW(manager, kTestService,
                                   SERVICE_QUERY_STATUS | SERVICE_USER_DEFINED_CONTROL | DELETE);
  ASSERT_NE(service, nullptr);

  EXPECT_EQ(run(std::wstring(L"sc.exe start ") + kTestService), 0);
  const bool running = waitForState(service, SERVICE_RUNNING);
  EXPECT_TRUE(running);
  if (running) {
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service, 128, &status)) << GetLastError();
    EXPECT_EQ(status.dwControlsAccepted & 0x85u, 0x85u);
    EXPECT_TRUE(ControlService(service, 129, &status)) << GetLastError();
    EXPECT_EQ(serviceState(service), static_cast<DWORD>(SERVICE_RUNNING));
  }
  run(std::wstring(L"sc.exe stop ") + kTestService);
  EXPECT_TRUE(waitForState(service, SERVICE_STOPPED));
  SERVICE_STATUS status{};
  QueryServiceStatus(service, &status);
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  DeleteService(service);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);

  if (!isTrustedSystemPath(hostDataDirectory())) {
    // Wine does not report the owner and protected DACL the folder was given, so the event log
    // refuses it; the service's own run above is still checked.
    GTEST_SKIP() << "event lines not checked: the data directory reads as untrusted here";
  }
  const std::string lines = readFrom(events, before);
  EXPECT_NE(lines.find(R"("event":"hostAction","values":{"action":218)"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find(R"("event":"serviceState","values":{"running":true})"), std::string::npos)
      << lines;
}

TEST(ServiceUnderTheManager, StartedFromAConsoleTheDispatcherRefuses) {
  // Not started by the manager: StartServiceCtrlDispatcher fails with 1063 and the mode exits 1.
  const std::wstring tool = programFolder() + L"\\ZorvaneHostTool.exe";
  EXPECT_EQ(run(L"\"" + tool + L"\" --service"), 1);
}

}  // namespace
}  // namespace host
