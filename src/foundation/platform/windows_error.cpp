/*
 * Words the failure in one function, which both the coded exception and the plain one use, so
 * their texts agree for the same step and code.
 */
#include "foundation/platform/windows_error.h"

namespace host {

std::string windowsFailureText(std::string_view step, std::uint32_t code) {
    std::string text(step);
    text += " (Windows ";
    // The code is unsigned, so 0xFFFFFFFF reads 4294967295, not -1.
    text += std::to_string(code);
    text += ')';
    return text;
}

WindowsOperationError::WindowsOperationError(std::string_view step, std::uint32_t code)
    : std::runtime_error(windowsFailureText(step, code)), code(code) {}

void throwIfWin32Failed(bool ok, std::string_view step, std::uint32_t code) {
    if (!ok) throw WindowsOperationError(step, code);
}

void throwRuntimeIfWin32Failed(bool ok, std::string_view step, std::uint32_t code) {
    if (!ok) throw std::runtime_error(windowsFailureText(step, code));
}

}  // namespace host
