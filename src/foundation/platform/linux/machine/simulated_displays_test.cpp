#include "foundation/platform/linux/machine/simulated_displays.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/platform/linux_root_testing.h"

namespace host {
namespace {

TEST(SimulatedDisplays, ParsesTheDocumentedShapeWithItsDefaults) {
    // 2 x 2 monochrome cursor: 4 mask rows of 4 bytes; "gAAAAA==" is 0x80 0 0 0.
    const auto displays = parseSimulatedDisplays(R"({"monitors":[
        {"name":"\\\\.\\DISPLAY1","deviceId":"PCI\\VEN_1","deviceKey":"\\Registry\\K","left":0,"top":0,
         "width":1920,"height":1080,"refreshHz":144,"primary":true,"scalePercent":150,"hostMonitor":"1",
         "picture":{"kind":"pattern"}},
        {"name":"\\\\.\\DISPLAY2","left":-1280,"top":-10,"width":1280,"height":1024,"note":1,
         "picture":{"kind":"solid","color":"#A0b1C2"}},
        {"name":"\\\\.\\DISPLAY3","left":1920,"top":0,"width":800,"height":600,"picture":{"kind":"png","path":"p/x.png"}},
        {"name":"\\\\.\\DISPLAY4","left":2720,"top":0,"width":16,"height":16}
      ],
      "cursor":{"x":-5,"y":7,"handle":3,"shape":{"kind":"mono","width":2,"height":2,"hotX":1,"hotY":0,
        "mask":"gAAAAAAAAAAAAAAAAAAAAA=="}}})");
    ASSERT_EQ(displays.monitors.size(), 4u);
    const SimulatedMonitor& first = displays.monitors[0];
    EXPECT_EQ(first.name, "\\\\.\\DISPLAY1");
    EXPECT_EQ(first.deviceId, "PCI\\VEN_1");
    EXPECT_EQ(first.deviceKey, "\\Registry\\K");
    EXPECT_EQ(first.width, 1920);
    EXPECT_EQ(first.refreshHz, 144u);
    EXPECT_TRUE(first.primary);
    EXPECT_EQ(first.scalePercent, 150u);
    EXPECT_EQ(first.hostMonitor, "1");
    EXPECT_EQ(first.picture.kind, SimulatedPictureKind::Pattern);
    const SimulatedMonitor& second = displays.monitors[1];
    EXPECT_EQ(second.left, -1280);
    EXPECT_EQ(second.top, -10);
    EXPECT_EQ(second.deviceId, "");
    EXPECT_EQ(second.refreshHz, 60u);
    EXPECT_FALSE(second.primary);
    EXPECT_EQ(second.scalePercent, 100u);
    EXPECT_EQ(second.hostMonitor, "");
    EXPECT_EQ(second.picture.kind, SimulatedPictureKind::Solid);
    EXPECT_EQ(second.picture.rgb, 0xA0B1C2u);
    EXPECT_EQ(displays.monitors[2].picture.path, "p/x.png");
    EXPECT_EQ(displays.monitors[3].picture.kind, SimulatedPictureKind::Solid);
    EXPECT_EQ(displays.monitors[3].picture.rgb, 0u);

    ASSERT_TRUE(displays.cursor.has_value());
    EXPECT_EQ(displays.cursor->x, -5);
    EXPECT_TRUE(displays.cursor->visible);
    EXPECT_FALSE(displays.cursor->suppressed);
    EXPECT_EQ(displays.cursor->handle, 3u);
    ASSERT_TRUE(displays.cursor->shape.has_value());
    EXPECT_EQ(displays.cursor->shape->kind, SimulatedCursorKind::Mono);
    EXPECT_EQ(displays.cursor->shape->mask.size(), 16u);
    EXPECT_EQ(displays.cursor->shape->mask[0], 0x80);
    EXPECT_TRUE(displays.cursor->shape->color.empty());

    // The writer's text reads back as the same desktop.
    const SimulatedDisplays again = parseSimulatedDisplays(formatSimulatedDisplays(displays));
    EXPECT_EQ(formatSimulatedDisplays(again), formatSimulatedDisplays(displays));
    EXPECT_EQ(again.monitors[1].picture.rgb, 0xA0B1C2u);
    EXPECT_EQ(again.monitors[0].hostMonitor, "1");
    EXPECT_EQ(again.cursor->shape->mask, displays.cursor->shape->mask);
}

TEST(SimulatedDisplays, RefusesWhatBreaksTheShape) {
    const std::string m = R"("name":"\\\\.\\DISPLAY1","left":0,"top":0,"width":64,"height":64)";
    const std::string shape2x2 = R"("width":2,"height":2,"hotX":0,"hotY":0)";
    const std::vector<std::string> texts = {
        "",
        "[]",
        "{}",
        R"({"monitors":{}})",
        R"({"monitors":[{"name":"DISPLAY1","left":0,"top":0,"width":64,"height":64}]})",
        R"({"monitors":[{"name":"\\\\.\\DISPLAY","left":0,"top":0,"width":64,"height":64}]})",
        "{\"monitors\":[{" + m + "},{" + m + "}]}",
        R"({"monitors":[{"name":"\\\\.\\DISPLAY1","left":0,"top":0,"width":0,"height":64}]})",
        R"({"monitors":[{"name":"\\\\.\\DISPLAY1","left":0.5,"top":0,"width":64,"height":64}]})",
        R"({"monitors":[{"name":"\\\\.\\DISPLAY1","left":2147483600,"top":0,"width":64,"height":64}]})",
        "{\"monitors\":[{" + m + ",\"refreshHz\":0}]}",
        "{\"monitors\":[{" + m + ",\"scalePercent\":99}]}",
        "{\"monitors\":[{" + m + ",\"primary\":1}]}",
        "{\"monitors\":[{" + m + ",\"hostMonitor\":\"2\"}]}",
        "{\"monitors\":[{" + m + ",\"hostMonitor\":0}]}",
        "{\"monitors\":[{" + m + ",\"hostMonitor\":\"0\"},{" +
            R"("name":"\\\\.\\DISPLAY2","left":64,"top":0,"width":64,"height":64,"hostMonitor":"0"}]})",
        "{\"monitors\":[{" + m + ",\"picture\":{\"kind\":\"solid\",\"color\":\"#12345\"}}]}",
        "{\"monitors\":[{" + m + ",\"picture\":{\"kind\":\"solid\",\"color\":\"#12345g\"}}]}",
        "{\"monitors\":[{" + m + ",\"picture\":{\"kind\":\"png\",\"path\":\"\"}}]}",
        "{\"monitors\":[{" + m + ",\"picture\":{\"kind\":\"video\"}}]}",
        R"({"monitors":[],"cursor":{"x":0,"y":0,"handle":1}})",
        R"({"monitors":[],"cursor":{"y":0}})",
        R"({"monitors":[],"cursor":{"x":0,"y":0,"handle":1,"shape":{"kind":"mono",)" + shape2x2 +
            R"(,"mask":"AAAA"}}})",
        R"({"monitors":[],"cursor":{"x":0,"y":0,"handle":1,"shape":{"kind":"mono","width":2,"height":2,"hotX":2,"hotY":0,"mask":"AAAAAAAAAAAAAAAAAAAAAA=="}}})",
        R"({"monitors":[],"cursor":{"x":0,"y":0,"handle":1,"shape":{"kind":"color",)" + shape2x2 +
            R"(,"mask":"AAAAAAAAAAA="}}})",
        R"({"monitors":[],"cursor":{"x":0,"y":0,"handle":1,"shape":{"kind":"mono",)" + shape2x2 +
            R"(,"mask":"AAAAAAAAAAAAAAAAAAAAAA==","color":"AAAA"}}})",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        try {
            parseSimulatedDisplays(text);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid simulated displays");
        }
    }

    SimulatedDisplays twoPrimaries;
    twoPrimaries.monitors.resize(2);
    for (std::size_t i = 0; i < 2; ++i) {
        twoPrimaries.monitors[i].name = "\\\\.\\DISPLAY" + std::to_string(i + 1);
        twoPrimaries.monitors[i].width = twoPrimaries.monitors[i].height = 16;
        twoPrimaries.monitors[i].primary = true;
    }
    EXPECT_THROW(formatSimulatedDisplays(twoPrimaries), std::runtime_error);
}

TEST(SimulatedDisplays, TheSecondSchemaReadsItsTablesAndRefusesBrokenOnes) {
    const std::string adapter = R"({"luid":{"low":4096,"high":0},"kind":"console","deviceId":"PCI\\VEN_1234&DEV_1111",
        "deviceKey":"\\Registry\\K","instanceId":"PCI\\VEN_1234&DEV_1111\\0"})";
    const std::string source = R"({"adapter":{"low":4096,"high":0},"id":0,"name":"\\\\.\\DISPLAY1",
        "dpi":{"minimum":-2,"current":0,"maximum":3}})";
    const std::string target = R"({"adapter":{"low":4096,"high":0},"id":7,"connector":2,"available":false,
        "modes":[{"width":1920,"height":1080}],"picture":{"kind":"solid","color":"#010203"}})";
    const auto world = [](const std::string& adapters, const std::string& sources, const std::string& targets,
                          const std::string& extra = "") {
        return R"({"schema":2,"adapters":[)" + adapters + R"(],"sources":[)" + sources + R"(],"targets":[)" +
               targets + R"(],"paths":[],"modes":[])" + extra + "}";
    };
    const SimulatedDisplays d = parseSimulatedDisplays(world(adapter, source, target));
    ASSERT_TRUE(isSimulatedWorldTables(d));
    ASSERT_EQ(d.adapters.size(), 1u);
    EXPECT_EQ(d.adapters[0].kind, SimulatedAdapterKind::Console);
    EXPECT_EQ(d.adapters[0].luid.LowPart, 4096u);
    EXPECT_EQ(d.adapters[0].instanceId, "PCI\\VEN_1234&DEV_1111\\0");
    ASSERT_EQ(d.sources.size(), 1u);
    EXPECT_EQ(d.sources[0].dpi.minimum, -2);
    EXPECT_EQ(d.sources[0].dpi.maximum, 3);
    ASSERT_EQ(d.targets.size(), 1u);
    EXPECT_EQ(d.targets[0].id, 7u);
    EXPECT_EQ(d.targets[0].connector, 2u);
    EXPECT_FALSE(d.targets[0].available);
    ASSERT_EQ(d.targets[0].modes.size(), 1u);
    EXPECT_EQ(d.targets[0].modes[0].refreshHz, 60u);
    EXPECT_EQ(d.targets[0].picture.rgb, 0x010203u);
    ASSERT_TRUE(d.ccd.has_value());
    EXPECT_TRUE(d.monitors.empty());
    const std::string text = formatSimulatedDisplays(d);
    EXPECT_EQ(formatSimulatedDisplays(parseSimulatedDisplays(text)), text);

    struct Case {
        const char* name;
        std::string text;
    };
    const std::string otherSource = R"({"adapter":{"low":4096,"high":0},"id":1,"name":"\\\\.\\DISPLAY1"})";
    const Case cases[] = {
        {"schema 3", R"({"schema":3,"adapters":[],"sources":[],"targets":[],"paths":[],"modes":[]})"},
        {"no paths", R"({"schema":2,"adapters":[],"sources":[],"targets":[],"modes":[]})"},
        {"monitors beside the tables", world(adapter, "", "", R"(,"monitors":[])")},
        {"ccd beside the tables", world(adapter, "", "", R"(,"ccd":{"paths":[],"modes":[]})")},
        {"unknown kind", world(R"({"luid":{"low":1,"high":0},"kind":"phantom"})", "", "")},
        {"same LUID twice", world(adapter + "," + adapter, "", "")},
        {"source on no adapter", world("", source, "")},
        {"target on no adapter", world("", "", target)},
        {"one name for two sources", world(adapter, source + "," + otherSource, "")},
        {"the same source twice", world(adapter, source + "," + source, "")},
        {"the same target twice", world(adapter, "", target + "," + target)},
        {"current scale outside its range", world(adapter, R"({"adapter":{"low":4096,"high":0},"id":0,
            "name":"\\\\.\\DISPLAY1","dpi":{"minimum":0,"current":4,"maximum":3}})", "")},
        {"a mode of zero width", world(adapter, "", R"({"adapter":{"low":4096,"high":0},"id":0,
            "modes":[{"width":0,"height":1080}]})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(parseSimulatedDisplays(c.text), std::runtime_error);
    }
}

TEST_F(LinuxRootTest, SimulatedDisplaysFileRoundTrip) {
    EXPECT_THROW(readSimulatedDisplays(), std::runtime_error);
    SimulatedDisplays displays;
    SimulatedMonitor monitor;
    monitor.name = "\\\\.\\DISPLAY1";
    monitor.width = 1920;
    monitor.height = 1080;
    monitor.primary = true;
    monitor.picture.kind = SimulatedPictureKind::Pattern;
    displays.monitors.push_back(monitor);
    monitor.name = "\\\\.\\DISPLAY2";
    monitor.left = 1920;
    monitor.primary = false;
    monitor.picture.squares = true;
    monitor.picture.rgb = 0x2020E0;
    displays.monitors.push_back(monitor);
    SimulatedCursor cursor;
    cursor.handle = 9;
    SimulatedCursorShape shape;
    shape.kind = SimulatedCursorKind::Color;
    shape.width = shape.height = 32;
    shape.mask.assign(simulatedCursorMaskBytes(shape.kind, 32, 32), 0xFF);
    shape.color.assign(simulatedCursorColorBytes(shape.kind, 32, 32), 0x7F);
    cursor.shape = shape;
    displays.cursor = cursor;
    writeSimulatedDisplays(displays);
    EXPECT_EQ(simulatedDisplaysPath(), root.path() / "machine" / "displays.json");
    const SimulatedDisplays read = readSimulatedDisplays();
    ASSERT_EQ(read.monitors.size(), 2u);
    EXPECT_EQ(read.monitors[0].picture.kind, SimulatedPictureKind::Pattern);
    EXPECT_FALSE(read.monitors[0].picture.squares);
    EXPECT_EQ(read.monitors[1].picture.kind, SimulatedPictureKind::Pattern);
    EXPECT_TRUE(read.monitors[1].picture.squares);
    EXPECT_EQ(read.monitors[1].picture.rgb, 0x2020E0u);
    ASSERT_TRUE(read.cursor && read.cursor->shape);
    EXPECT_EQ(read.cursor->shape->color, shape.color);

    // A cursor picture too large for the file bound is refused by the writer, never written cut.
    shape.width = shape.height = 160;
    shape.mask.assign(simulatedCursorMaskBytes(shape.kind, 160, 160), 0);
    shape.color.assign(simulatedCursorColorBytes(shape.kind, 160, 160), 0);
    displays.cursor->shape = shape;
    EXPECT_THROW(writeSimulatedDisplays(displays), std::runtime_error);
    EXPECT_EQ(readSimulatedDisplays().cursor->shape->width, 32u);
}

}  // namespace
}  // namespace host
