// A worker pipe end of the Windows build: one overlapped named-pipe HANDLE.
#pragma once

#include <windows.h>

#include <atomic>

#include "pipe/pipe_frame.h"

namespace host {

struct WinPipeEndpoint final : PipeEndpoint {
    explicit WinPipeEndpoint(HANDLE pipeHandle) : handle(pipeHandle) {}
    ~WinPipeEndpoint() override;
    WinPipeEndpoint(const WinPipeEndpoint&) = delete;
    WinPipeEndpoint& operator=(const WinPipeEndpoint&) = delete;

    // CancelIoEx of every pending transfer, then the pipe is broken for the peer. The handle
    // itself closes with the last owner so that no thread issues I/O on a recycled handle value.
    void cancelAndClose();

    HANDLE handle = INVALID_HANDLE_VALUE;
    std::atomic<bool> closed{false};
    // The server end's pending ConnectNamedPipe.
    OVERLAPPED connect{};
    HANDLE connectEvent = nullptr;
};

PipeHandle makeWinPipeEndpoint(HANDLE pipeHandle);
WinPipeEndpoint* winPipeEndpoint(const PipeHandle& pipe);
PipeIoAccess windowsPipeIoAccess();

}  // namespace host
