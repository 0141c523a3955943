#include <windows.h>


#include "foundation/time/clocks.h"
#include "pipe/native_pipe.h"
#include "pipe/pipe_frame.h"
#include "pipe/win32/win32_pipe.h"

namespace host {

WinPipeEndpoint::~WinPipeEndpoint() {
    if (connectEvent != nullptr) CloseHandle(connectEvent);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

void WinPipeEndpoint::cancelAndClose() {
    if (closed.exchange(true)) return;
    CancelIoEx(handle, nullptr);
    // A server end breaks the client's pipe at once; a client end has nothing to disconnect
    // and is broken for the server when its handle closes.
    DisconnectNamedPipe(handle);
}

PipeHandle makeWinPipeEndpoint(HANDLE pipeHandle) { return std::make_shared<WinPipeEndpoint>(pipeHandle); }

WinPipeEndpoint* winPipeEndpoint(const PipeHandle& pipe) { return dynamic_cast<WinPipeEndpoint*>(pipe.get()); }

namespace {

struct OverlappedTransfer {
    std::shared_ptr<PipeEndpoint> keep;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    WinPipeEndpoint* end = nullptr;
    bool write = false;
    OVERLAPPED overlapped{};
    HANDLE event = nullptr;
    ~OverlappedTransfer() {
        if (event != nullptr) CloseHandle(event);
    }
};

std::unique_ptr<PipeOperation> openOperation(const PipeHandle& pipe, bool write) {
    WinPipeEndpoint* end = winPipeEndpoint(pipe);
    if (end == nullptr) return nullptr;
    auto state = std::make_shared<OverlappedTransfer>();
    state->keep = pipe;
    state->end = end;
    state->pipe = end->handle;
    state->write = write;
    state->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (state->event == nullptr) return nullptr;

    auto op = std::make_unique<PipeOperation>();
    op->issue = [state](std::uint8_t* buffer, std::uint32_t count, std::uint32_t& moved) {
        if (state->end->closed.load()) return PipeIoStatus::failed;
        state->overlapped = OVERLAPPED{};
        state->overlapped.hEvent = state->event;
        ResetEvent(state->event);
        const BOOL ok = state->write ? WriteFile(state->pipe, buffer, count, nullptr, &state->overlapped)
                                     : ReadFile(state->pipe, buffer, count, nullptr, &state->overlapped);
        if (ok) {
            DWORD done = 0;
            if (!GetOverlappedResult(state->pipe, &state->overlapped, &done, FALSE)) return PipeIoStatus::failed;
            moved = done;
            return PipeIoStatus::completed;
        }
        return GetLastError() == ERROR_IO_PENDING ? PipeIoStatus::pending : PipeIoStatus::failed;
    };
    op->wait = [state](WaitableHandle wake, bool hasWake, std::int64_t waitMs) {
        HANDLE handles[2] = {state->event, reinterpret_cast<HANDLE>(wake)};
        const DWORD rc = WaitForMultipleObjects(hasWake ? 2 : 1, handles, FALSE, static_cast<DWORD>(waitMs));
        if (rc == WAIT_OBJECT_0) return PipeWaitStatus::completed;
        if (hasWake && rc == WAIT_OBJECT_0 + 1) return PipeWaitStatus::wake;
        if (rc == WAIT_TIMEOUT) return PipeWaitStatus::tick;
        return PipeWaitStatus::failed;
    };
    op->result = [state](std::uint32_t& moved) {
        DWORD done = 0;
        if (GetOverlappedResult(state->pipe, &state->overlapped, &done, FALSE)) {
            moved = done;
            return PipeIoStatus::completed;
        }
        return GetLastError() == ERROR_IO_INCOMPLETE ? PipeIoStatus::pending : PipeIoStatus::failed;
    };
    op->cancel = [state] {
        DWORD done = 0;
        CancelIoEx(state->pipe, &state->overlapped);
        GetOverlappedResult(state->pipe, &state->overlapped, &done, TRUE);
    };
    return op;
}

}  // namespace

PipeIoAccess windowsPipeIoAccess() {
    PipeIoAccess access;
    access.open = openOperation;
    access.steadyMs = [] { return steadyMilliseconds(); };
    access.cancelAndClose = [](const PipeHandle& pipe) {
        if (WinPipeEndpoint* end = winPipeEndpoint(pipe)) end->cancelAndClose();
    };
    return access;
}

PipeIoAccess platformPipeIoAccess() { return windowsPipeIoAccess(); }

PipeHandle adoptNativePipe(NativePipe pipe) { return makeWinPipeEndpoint(reinterpret_cast<HANDLE>(pipe)); }

std::optional<NativePipe> nativePipeOf(const PipeHandle& pipe) {
    const WinPipeEndpoint* end = winPipeEndpoint(pipe);
    if (end == nullptr) return std::nullopt;
    return reinterpret_cast<NativePipe>(end->handle);
}

}  // namespace host
