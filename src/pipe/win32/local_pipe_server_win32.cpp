// The local pipe of the Windows build: one overlapped named-pipe instance reused for every
// client, its connect ended by the server's stop event.
#include <windows.h>
#include <sddl.h>

#include <memory>

#include "pipe/local_pipe_server.h"
#include "pipe/native_pipe.h"

namespace host {
namespace {

struct WinLocalPipeServer {
    PipeHandle pipe;  // the one instance
    HANDLE stopEvent = nullptr;
    ~WinLocalPipeServer() {
        if (stopEvent != nullptr) CloseHandle(stopEvent);
    }
};

HANDLE localPipeHandle(const PipeHandle& pipe) { return reinterpret_cast<HANDLE>(nativePipeOf(pipe).value_or(0)); }

}  // namespace

LocalPipeAccess windowsLocalPipeAccess(const LocalPipeShape& shape) {
    LocalPipeAccess access;
    access.io = platformPipeIoAccess();
    const DWORD bufferBytes = shape.bufferBytes;
    access.createServer = [bufferBytes](const std::u16string& name,
                                        const std::u16string& sddl) -> LocalPipeAccess::Server {
        // An empty text would make a descriptor without a DACL, open to everyone.
        if (sddl.empty()) return nullptr;
        auto server = std::make_shared<WinLocalPipeServer>();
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
                                       bufferBytes, bufferBytes, 0, &attributes);
        LocalFree(descriptor);
        if (pipe == INVALID_HANDLE_VALUE) return nullptr;
        server->pipe = adoptNativePipe(reinterpret_cast<NativePipe>(pipe));
        return server;
    };
    access.connect = [](const LocalPipeAccess::Server& handle, const std::atomic<bool>&,
                        LocalPipeConnect& outcome) -> PipeHandle {
        auto* server = static_cast<WinLocalPipeServer*>(handle.get());
        outcome = LocalPipeConnect::failed;
        HANDLE pipe = localPipeHandle(server->pipe);
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr) {
            outcome = LocalPipeConnect::waitFailed;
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
                // The stop flag is set before the stop event, so the event alone ends the wait.
                HANDLE waits[2] = {event, server->stopEvent};
                const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
                if (waited == WAIT_OBJECT_0) {
                    DWORD ignored = 0;
                    connected = GetOverlappedResult(pipe, &overlapped, &ignored, FALSE) != FALSE;
                } else {
                    CancelIoEx(pipe, &overlapped);
                    DWORD ignored = 0;
                    GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
                    outcome = waited == WAIT_OBJECT_0 + 1 ? LocalPipeConnect::stopped : LocalPipeConnect::waitFailed;
                }
            }
        }
        CloseHandle(event);
        if (!connected) {
            DisconnectNamedPipe(pipe);
            return nullptr;
        }
        outcome = LocalPipeConnect::connected;
        return server->pipe;
    };
    access.signalStop = [](const LocalPipeAccess::Server& handle) {
        SetEvent(static_cast<WinLocalPipeServer*>(handle.get())->stopEvent);
    };
    access.disconnect = [](const LocalPipeAccess::Server& handle, const PipeHandle&, bool flush) {
        HANDLE pipe = localPipeHandle(static_cast<WinLocalPipeServer*>(handle.get())->pipe);
        if (flush) FlushFileBuffers(pipe);
        DisconnectNamedPipe(pipe);
    };
    access.clientProcessId = [](const PipeHandle& pipe) -> std::optional<std::uint32_t> {
        ULONG id = 0;
        if (!GetNamedPipeClientProcessId(localPipeHandle(pipe), &id)) return std::nullopt;
        return static_cast<std::uint32_t>(id);
    };
    access.serverProcessId = [](const PipeHandle& pipe) -> std::optional<std::uint32_t> {
        ULONG id = 0;
        if (!GetNamedPipeServerProcessId(localPipeHandle(pipe), &id)) return std::nullopt;
        return static_cast<std::uint32_t>(id);
    };
    access.openClient = [](const std::u16string& name, std::uint32_t waitMs, LocalPipeOpen& outcome) -> PipeHandle {
        const std::wstring pipeName(name.begin(), name.end());
        outcome = LocalPipeOpen::busy;
        if (!WaitNamedPipeW(pipeName.c_str(), waitMs)) return nullptr;
        // Identification only: the server can learn who the client is but never act as it.
        HANDLE pipe = CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            outcome = GetLastError() == ERROR_PIPE_BUSY ? LocalPipeOpen::busy : LocalPipeOpen::unavailable;
            return nullptr;
        }
        try {
            PipeHandle end = adoptNativePipe(reinterpret_cast<NativePipe>(pipe));
            outcome = LocalPipeOpen::opened;
            return end;
        } catch (const std::exception&) {
            outcome = LocalPipeOpen::unavailable;
            return nullptr;
        }
    };
    access.currentProcessId = [] { return static_cast<std::uint32_t>(GetCurrentProcessId()); };
    return access;
}

LocalPipeAccess platformLocalPipeAccess(const LocalPipeShape& shape) { return windowsLocalPipeAccess(shape); }

}  // namespace host
