// The product's thread starts: a start refused (as a test refuses one, as the system refuses
// one at its limits) throws as std::thread does, takes the body's arguments as a start does, and
// leaves its record in the real operational log.
#include "foundation/platform/thread_start.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>

#include "foundation/events/event_log.h"
#include "foundation/events/event_log_testing.h"
#include "foundation/events/event_reader.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/thread_start_testing.h"
#include "foundation/text/json.h"

namespace host {
namespace {

TEST_F(LinuxRootTest, ARefusedThreadStartThrowsTakesItsArgumentsAndIsLogged) {
    ensureHostDataDirectories();
    const OperationalLogOn logOn;
    int ran = 0;
    auto body = [&ran](std::unique_ptr<int> value) { ran += *value; };
    {
        testing::RefusedThreadStarts refused(ThreadRole::driveMapping, 2);
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto argument = std::make_unique<int>(1);
            try {
                startThread(ThreadRole::driveMapping, body, std::move(argument)).join();
                ADD_FAILURE() << "the start was not refused";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
            }
            EXPECT_EQ(argument, nullptr) << "a refused start takes its arguments, as std::thread does";
        }
        EXPECT_EQ(refused.left(), 0u);
        startThread(ThreadRole::driveMapping, body, std::make_unique<int>(5)).join();
        EXPECT_EQ(ran, 5) << "the third start runs";
    }

    const Json log = parseControlJson(readOperationalEvents(sharedOperationalLogAccess()));
    int records = 0;
    for (const Json& record : std::get<JsonArray>(log)) {
        const Json& values = jsonMember(&record, "values");
        if (jsonNumber(&jsonMember(&values, "action"), 0) != kThreadStartRefusedAction) continue;
        ++records;
        EXPECT_EQ(jsonNumber(&jsonMember(&values, "stage"), 0), static_cast<double>(ThreadRole::driveMapping));
        EXPECT_EQ(jsonNumber(&jsonMember(&values, "error"), 0), static_cast<double>(EAGAIN));
        EXPECT_EQ(jsonMember(&values, "ok"), Json(false));
    }
    EXPECT_EQ(records, 2) << "one record for each refused start";
}

}  // namespace
}  // namespace host
