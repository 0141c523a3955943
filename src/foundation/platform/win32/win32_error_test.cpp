/*
 * Plants a known last-error value with SetLastError before each check, then confirms that a TRUE
 * result throws nothing and that the failure forms pick up exactly that value.
 */
#include "foundation/platform/win32/win32_error.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(Win32Error, BoolFormsReadTheLastError) {
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_NO_THROW(throwIfWin32Failed(TRUE, "Open token"));

    SetLastError(ERROR_ACCESS_DENIED);
    try {
        throwIfWin32Failed(FALSE, "Open token");
        FAIL() << "no throw";
    } catch (const WindowsOperationError& e) {
        EXPECT_STREQ(e.what(), "Open token (Windows 5)");
        EXPECT_EQ(e.code, 5u);
    }

    SetLastError(ERROR_FILE_NOT_FOUND);
    try {
        throwRuntimeIfWin32Failed(FALSE, "Open marker");
        FAIL() << "no throw";
    } catch (const WindowsOperationError&) {
        // The derived type is caught first, because the std::runtime_error handler below would
        // also accept it and hide a coded error.
        FAIL() << "plain form carried a code";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Open marker (Windows 2)");
    }

    SetLastError(ERROR_INVALID_HANDLE);
    const WindowsOperationError built = lastWindowsError("Close");
    EXPECT_EQ(built.code, 6u);
}

}  // namespace
}  // namespace host
