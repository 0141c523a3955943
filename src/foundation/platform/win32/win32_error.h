// Short forms for a failed BOOL result of a Windows call: the thread's last-error value is read
// before anything else can overwrite it.
#pragma once

#include <windows.h>

#include <string_view>

#include "foundation/platform/windows_error.h"

namespace host {

// When result is FALSE: throws WindowsOperationError(step, GetLastError()).
inline void throwIfWin32Failed(BOOL result, std::string_view step) {
    if (!result) {
        const DWORD code = ::GetLastError();
        throw WindowsOperationError(step, code);
    }
}

// When result is FALSE: throws std::runtime_error with the same text, without a code field.
inline void throwRuntimeIfWin32Failed(BOOL result, std::string_view step) {
    if (!result) {
        const DWORD code = ::GetLastError();
        throwRuntimeIfWin32Failed(false, step, code);
    }
}

// WindowsOperationError(step, GetLastError()) for call sites that check results themselves.
inline WindowsOperationError lastWindowsError(std::string_view step) {
    const DWORD code = ::GetLastError();
    return WindowsOperationError(step, code);
}

}  // namespace host
