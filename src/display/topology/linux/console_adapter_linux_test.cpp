#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "display/topology/console_profile/console_identity.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"

namespace host {
namespace {

// The QEMU console machine as the machine command lays it out, and its device tree.
class ConsoleAdapterLookup : public LinuxRootTest {
protected:
    void SetUp() override {
        const std::string tool =
            "python3 -c \"import sys; sys.path.insert(0, '" + std::string(ZORVANE_SOURCE_DIR) +
            "/tools'); import simulated_displays as s; "
            "s.write_displays(sys.argv[1], s.with_virtual_display(s.with_qemu_console(s.default_displays())))\" '" +
            root.path().string() + "'";
        ASSERT_EQ(std::system(tool.c_str()), 0);
    }
    void writeDevices(const std::function<void(JsonObject&)>& change) {
        JsonObject node{{"instanceId", Json("PCI\\VEN_1234&DEV_1111\\0")},
                        {"hardwareIds", Json(JsonArray{Json("PCI\\VEN_1234&DEV_1111")})},
                        {"class", Json("Display")},
                        {"present", Json(true)},
                        {"started", Json(true)},
                        {"problem", Json(0.0)}};
        change(node);
        writeMachineJson("devices.json", Json(JsonObject{{"nodes", Json(JsonArray{Json(node)})}}));
    }
};

TEST_F(ConsoleAdapterLookup, TheConsoleAdaptersIdentityComesFromItsPathAndDeviceNode) {
    writeDevices([](JsonObject&) {});
    const auto identity = queryNativeConsoleAdapterIdentity({0x1000, 0});
    ASSERT_TRUE(identity);
    EXPECT_TRUE(identity->isQemuStandardVga());
    EXPECT_EQ(toUtf8(identity->interfacePath),
              "\\\\?\\PCI#VEN_1234&DEV_1111#0#{5B45201D-F2F2-4F3B-85BB-30FF1F953599}");
    EXPECT_EQ(toUtf8(identity->enumerator), "PCI");
    EXPECT_EQ(identity->classGuid, kDisplayClassGuid);
    EXPECT_FALSE(queryNativeConsoleAdapterIdentity({0x2000, 0})) << "the virtual adapter has no interface path";
    EXPECT_FALSE(queryNativeConsoleAdapterIdentity({0x3000, 0})) << "no adapter of that LUID";

    struct Case {
        const char* name;
        std::function<void(JsonObject&)> change;
    };
    const Case refused[] = {
        {"not started", [](JsonObject& n) { n["started"] = Json(false); }},
        {"a problem code", [](JsonObject& n) { n["problem"] = Json(28.0); }},
        {"not a display", [](JsonObject& n) { n["class"] = Json("System"); }},
        {"17 hardware ids",
         [](JsonObject& n) {
             JsonArray ids;
             for (int i = 0; i < 17; ++i) ids.push_back(Json("PCI\\VEN_1234&DEV_1111&SUBSYS_0000000" + std::to_string(i % 10)));
             n["hardwareIds"] = Json(std::move(ids));
         }},
        {"no node of its instance", [](JsonObject& n) { n["instanceId"] = Json("PCI\\VEN_1234&DEV_1111\\1"); }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        writeDevices(c.change);
        EXPECT_FALSE(queryNativeConsoleAdapterIdentity({0x1000, 0}));
    }
}

}  // namespace
}  // namespace host
