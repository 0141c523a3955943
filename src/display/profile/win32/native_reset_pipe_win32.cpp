// The native reset pipe of the Windows build: one overlapped named-pipe instance reused for every
// client, its connect ended by the server's stop event.
#include <windows.h>
#include <sddl.h>

#include <memory>

#include "display/profile/native_reset_server.h"
#include "pipe/native_pipe.h"

namespace host {
namespace {

struct WinResetServer {
    PipeHandle pipe;  // the one instance
    HANDLE stopEvent = nullptr;
    ~WinResetServer() {
        if (stopEvent != nullptr) CloseHandle(stopEvent);
    }
};

HANDLE pipeHandle(const PipeHandle& pipe) { return reinterpret_cast<HANDLE>(nativePipeOf(pipe).value_or(0)); }

}  // namespace

NativeResetPipeAccess windowsNativeResetPipeAccess() {
    NativeResetPipeAccess access;
    access.io = platformPipeIoAccess();
    access.createServer = [](const std::u16string& name, const std::u16string& sddl) -> NativeResetPipeAccess::Server {
        auto server = std::make_shared<WinResetServer>();
        // Without a stop event the server could not end a pending connect.
        server->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (server->stopEvent == nullptr) return nullptr;
        const std::wstring text(sddl.begin(), sddl.end());
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
            return nullptr;
        }
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
        const std::wstring pipeName(name.begin(), name.end());
        HANDLE pipe = CreateNamedPipeW(pipeName.c_str(),
                                       PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                       static_cast<DWORD>(kNativeResetFrameMax), static_cast<DWORD>(kNativeResetFrameMax),
                                       0, &attributes);
        LocalFree(descriptor);
        if (pipe == INVALID_HANDLE_VALUE) return nullptr;
        server->pipe = adoptNativePipe(reinterpret_cast<NativePipe>(pipe));
        return server;
    };
    access.connect = [](const NativeResetPipeAccess::Server& handle, const std::atomic<bool>& stop,
                        bool& stopped) -> PipeHandle {
        auto* server = static_cast<WinResetServer*>(handle.get());
        stopped = false;
        HANDLE pipe = pipeHandle(server->pipe);
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr) {
            stopped = true;
            return nullptr;
        }
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        bool connected = false;
        if (ConnectNamedPipe(pipe, &overlapped)) {
            connected = true;
        } else {
            const DWORD error = GetLastError();
            if (error == ERROR_PIPE_CONNECTED) {
                connected = true;
            } else if (error == ERROR_IO_PENDING) {
                HANDLE waits[2] = {event, server->stopEvent};
                const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
                if (waited == WAIT_OBJECT_0 && !stop.load()) {
                    DWORD ignored = 0;
                    connected = GetOverlappedResult(pipe, &overlapped, &ignored, FALSE) != FALSE;
                } else {
                    CancelIoEx(pipe, &overlapped);
                    DWORD ignored = 0;
                    GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
                    stopped = waited != WAIT_OBJECT_0 || stop.load();
                }
            }
        }
        CloseHandle(event);
        if (!connected) {
            DisconnectNamedPipe(pipe);
            return nullptr;
        }
        return server->pipe;
    };
    access.signalStop = [](const NativeResetPipeAccess::Server& handle) {
        SetEvent(static_cast<WinResetServer*>(handle.get())->stopEvent);
    };
    access.disconnect = [](const NativeResetPipeAccess::Server& handle, const PipeHandle&, bool flush) {
        HANDLE pipe = pipeHandle(static_cast<WinResetServer*>(handle.get())->pipe);
        if (flush) FlushFileBuffers(pipe);
        DisconnectNamedPipe(pipe);
    };
    access.clientProcessId = [](const PipeHandle& pipe) -> std::optional<std::uint32_t> {
        ULONG id = 0;
        if (!GetNamedPipeClientProcessId(pipeHandle(pipe), &id)) return std::nullopt;
        return static_cast<std::uint32_t>(id);
    };
    access.serverProcessId = [](const PipeHandle& pipe) -> std::optional<std::uint32_t> {
        ULONG id = 0;
        if (!GetNamedPipeServerProcessId(pipeHandle(pipe), &id)) return std::nullopt;
        return static_cast<std::uint32_t>(id);
    };
    access.openClient = [](const std::u16string& name, std::uint32_t waitMs, NativeResetOpen& outcome) -> PipeHandle {
        const std::wstring pipeName(name.begin(), name.end());
        outcome = NativeResetOpen::busy;
        if (!WaitNamedPipeW(pipeName.c_str(), waitMs)) return nullptr;
        // Identification only: the service can learn who the client is but never act as it.
        HANDLE pipe = CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            outcome = GetLastError() == ERROR_PIPE_BUSY ? NativeResetOpen::busy : NativeResetOpen::unavailable;
            return nullptr;
        }
        try {
            PipeHandle end = adoptNativePipe(reinterpret_cast<NativePipe>(pipe));
            outcome = NativeResetOpen::opened;
            return end;
        } catch (const std::exception&) {
            outcome = NativeResetOpen::unavailable;
            return nullptr;
        }
    };
    access.currentProcessId = [] { return static_cast<std::uint32_t>(GetCurrentProcessId()); };
    return access;
}

NativeResetPipeAccess platformNativeResetPipeAccess() { return windowsNativeResetPipeAccess(); }

}  // namespace host
