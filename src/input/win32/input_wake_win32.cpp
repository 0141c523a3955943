#include <windows.h>

#include "input/remote_input.h"

namespace host {

// An auto-reset event: the wait that reports it resets it.
void* createInputWakeHandle() { return CreateEventW(nullptr, FALSE, FALSE, nullptr); }

void signalInputWakeHandle(void* handle) {
    if (handle) SetEvent(static_cast<HANDLE>(handle));
}

void resetInputWakeHandle(void* handle) {
    if (handle) ResetEvent(static_cast<HANDLE>(handle));
}

void closeInputWakeHandle(void* handle) {
    if (handle) CloseHandle(static_cast<HANDLE>(handle));
}

}  // namespace host
