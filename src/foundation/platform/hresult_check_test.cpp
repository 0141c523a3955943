#include "foundation/platform/hresult_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace host {
namespace {

TEST(ThrowIfFailed, NegativeResultsThrowWithHexText) {
    struct Case {
        std::uint32_t hr;
        const char* text;
    };
    const Case cases[] = {
        {0x80070005u, "COM initialization (0x80070005)"},
        {0x8000FFFFu, "COM initialization (0x8000ffff)"},
        {0x80000000u, "COM initialization (0x80000000)"},
        {0xFFFFFFFFu, "COM initialization (0xffffffff)"},
        {0xC00D36B2u, "COM initialization (0xc00d36b2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            throwIfFailed(static_cast<std::int32_t>(c.hr), "COM initialization");
            FAIL() << "no throw";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

TEST(ThrowIfFailed, SuccessCodesPass) {
    for (std::int32_t hr : {0, 1, 0x7FFFFFFF, 0x000D36B2}) {
        SCOPED_TRACE(hr);
        EXPECT_NO_THROW(throwIfFailed(hr, "Media Foundation startup"));
    }
}

TEST(ThrowIfFailed, TextHasNoLeadingZeros) {
    // Only negative values throw, so small codes show up through the text helper alone.
    EXPECT_EQ(hresultFailureText("Step", 0), "Step (0x0)");
    EXPECT_EQ(hresultFailureText("Step", 0x1A), "Step (0x1a)");
}

}  // namespace
}  // namespace host
