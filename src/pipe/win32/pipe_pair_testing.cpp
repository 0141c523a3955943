#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "pipe/pipe_testing.h"
#include "pipe/win32/win32_pipe.h"

namespace host::testing {

std::pair<PipeHandle, PipeHandle> makePipePair() {
    static std::atomic<unsigned> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\ZorvaneHost.Test." + std::to_wstring(GetCurrentProcessId()) + L"." +
                              std::to_wstring(serial.fetch_add(1));
    HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                     65536, 65536, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateNamedPipeW");
    PipeHandle serverEnd = makeWinPipeEndpoint(server);
    HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (client == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFileW pipe");
    return {serverEnd, makeWinPipeEndpoint(client)};
}

TestWakeEvent::TestWakeEvent() {
    handle_ = reinterpret_cast<WaitableHandle>(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (handle_ == 0) throw std::runtime_error("CreateEventW");
}

TestWakeEvent::~TestWakeEvent() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

void TestWakeEvent::signal() { SetEvent(reinterpret_cast<HANDLE>(handle_)); }

}  // namespace host::testing
