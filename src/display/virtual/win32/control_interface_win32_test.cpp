#include <gtest/gtest.h>

#include "display/virtual/control_transport.h"

namespace virtual_display::driver {
namespace {

// No virtual display driver is installed here: the class lists no interface and nothing opens.
TEST(ControlInterfaceWin32, NoDriverGivesNoTransport) {
    const InterfaceProbe probe = platformControlInterfaceAccess().probe();
    EXPECT_TRUE(probe.interfaces.empty());
    EXPECT_EQ(probe.status, 2u);
    EXPECT_EQ(openNativeControlTransport(u"ROOT\\DISPLAY\\0001"), nullptr);
}

}  // namespace
}  // namespace virtual_display::driver
