#include <gtest/gtest.h>

#include "foundation/platform/linux_root_testing.h"
#include "settings/machine_settings.h"

namespace host {
namespace {

TEST(MachineSettingsFile, AbsentFileReadsAsNull) {
    ScopedLinuxRoot machine;
    EXPECT_TRUE(readMachineSettings().isNull());
    machine.writeFile("ProgramData/Zorvane/Host/settings.json", "[]");
    EXPECT_TRUE(readMachineSettings().isArray());
}

}  // namespace
}  // namespace host
