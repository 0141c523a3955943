// Failures of Windows calls. A failed call becomes an exception whose text names the step that
// failed and the Windows error code in decimal, and which keeps the code for catch sites that
// branch on it. Portable: the code is passed in, so logic and simulations can raise it too.
// The Windows short forms that read the thread's last-error value live in win32/win32_error.h.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace host {

// "<step> (Windows <code>)" with the code in unsigned decimal.
std::string windowsFailureText(std::string_view step, std::uint32_t code);

class WindowsOperationError : public std::runtime_error {
public:
    WindowsOperationError(std::string_view step, std::uint32_t code);

    // The code the failing call reported; the message already carries it as text.
    std::uint32_t code;
};

// Throws WindowsOperationError(step, code) when ok is false.
void throwIfWin32Failed(bool ok, std::string_view step, std::uint32_t code);

// Throws a plain std::runtime_error with the same text (no code field) when ok is false.
void throwRuntimeIfWin32Failed(bool ok, std::string_view step, std::uint32_t code);

}  // namespace host
