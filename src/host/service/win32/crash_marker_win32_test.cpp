// The unhandled-exception filter of the crash marker: installed over the previous filter,
// recording the exception code, deferring to the previous filter, and put back afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "host/service/crash_marker.h"
#include "host/service/win32/crash_filter.h"

namespace host {
namespace {

int previousCalls = 0;

LONG WINAPI previousFilter(EXCEPTION_POINTERS*) {
    ++previousCalls;
    return EXCEPTION_EXECUTE_HANDLER;
}

TEST(ServiceRunExceptionFilter, RecordsTheCodeAndDefersToThePreviousFilter) {
    std::random_device random;
    const auto dir = std::filesystem::temp_directory_path() / ("zorvane-filter-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "service-run.bin";
    const LPTOP_LEVEL_EXCEPTION_FILTER outer = ::SetUnhandledExceptionFilter(&previousFilter);
    {
        ServiceRunMarker marker = openServiceRunMarker(path.u16string(), wallClockFileTime,
                                                       [] { return std::uint64_t{1000}; });
        ASSERT_TRUE(marker.isOpen());
        {
            ServiceRunCrashScope scope(marker);
            // Installed: setting another filter hands ours back.
            const LPTOP_LEVEL_EXCEPTION_FILTER installed = ::SetUnhandledExceptionFilter(&serviceRunExceptionFilter);
            EXPECT_EQ(installed, &serviceRunExceptionFilter);

            EXCEPTION_RECORD record{};
            record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
            EXCEPTION_POINTERS pointers{&record, nullptr};
            EXPECT_EQ(serviceRunExceptionFilter(&pointers), EXCEPTION_EXECUTE_HANDLER);
            EXPECT_EQ(previousCalls, 1);
        }
        EXPECT_EQ(::SetUnhandledExceptionFilter(&previousFilter), &previousFilter) << "previous filter back";
    }
    ::SetUnhandledExceptionFilter(outer);
    ServiceRunMarker next = openServiceRunMarker(path.u16string(), wallClockFileTime,
                                                 [] { return std::uint64_t{2000}; });
    ASSERT_TRUE(next.previousValid);
    EXPECT_EQ(next.previous.cause, 1u);
    EXPECT_EQ(next.previous.code, 0xC0000005u);
    next.close();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace host
