/*
 * Checks the failure text and the kept code at edge values, then the two throw helpers: silent on
 * true, and on false raising different types with the same text. The codes are passed in by hand,
 * so no Windows call has to fail.
 */
#include "foundation/platform/windows_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace host {
namespace {

TEST(WindowsOperationError, MessageAndCode) {
    struct Case {
        const char* step;
        std::uint32_t code;
        const char* text;
    };
    // The edges are the largest 32-bit code, which must not print as negative, code 0, which is
    // still printed, and an empty step, which leaves the text starting with a space.
    const Case cases[] = {
        {"Create host data ACL", 5, "Create host data ACL (Windows 5)"},
        {"Host executable path", 0xFFFFFFFFu, "Host executable path (Windows 4294967295)"},
        {"Open", 0, "Open (Windows 0)"},
        {"", 122, " (Windows 122)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const WindowsOperationError error(c.step, c.code);
        EXPECT_EQ(std::string(error.what()), c.text);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(windowsFailureText(c.step, c.code), c.text);

        // Throwing and catching may copy an exception, so a copy has to keep both the text and the
        // code.
        const WindowsOperationError copy = error;
        EXPECT_EQ(std::string(copy.what()), c.text);
        EXPECT_EQ(copy.code, c.code);
    }
}

TEST(WindowsOperationError, CaughtAsRuntimeErrorKeepsText) {
    try {
        throw WindowsOperationError("Create protected host data directory", 183);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Create protected host data directory (Windows 183)");
        // Catching by reference keeps the thrown type, so the code can still be reached; a catch
        // by value would slice it off and the cast would give null.
        const auto* typed = dynamic_cast<const WindowsOperationError*>(&e);
        ASSERT_NE(typed, nullptr);
        EXPECT_EQ(typed->code, 183u);
    }
}

TEST(WindowsOperationError, ThrowHelpers) {
    EXPECT_NO_THROW(throwIfWin32Failed(true, "Step", 5));
    EXPECT_NO_THROW(throwRuntimeIfWin32Failed(true, "Step", 5));

    try {
        throwIfWin32Failed(false, "Open service", 1060);
        FAIL() << "no throw";
    } catch (const WindowsOperationError& e) {
        EXPECT_STREQ(e.what(), "Open service (Windows 1060)");
        EXPECT_EQ(e.code, 1060u);
    }

    // The plain form has the same text but must not be catchable as the coded error.
    try {
        throwRuntimeIfWin32Failed(false, "Open service", 1060);
        FAIL() << "no throw";
    } catch (const WindowsOperationError&) {
        FAIL() << "plain form carried a code";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Open service (Windows 1060)");
    }
}

}  // namespace
}  // namespace host
