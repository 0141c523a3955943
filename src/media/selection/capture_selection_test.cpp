#include "media/selection/capture_selection.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "media/selection/monitor_list.h"

namespace host {
namespace {

std::string captureSelectionFailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

const std::u16string kDisplay1 = u"\\\\.\\DISPLAY1";
const std::u16string kDisplay2 = u"\\\\.\\DISPLAY2";

CaptureMonitor owned(const std::u16string& name, capture::PixelRect rect) { return CaptureMonitor{name, u"ID|KEY", rect, false}; }

TEST(ParseCaptureDisplays, Table) {
  const capture::PixelRect area{0, 0, 3840, 1080};
  struct Case {
    const char* name;
    const char* message;
    const char* error;
    std::size_t monitors;
  };
  const Case cases[] = {
      {"two monitors",
       R"({"captureDisplays":[{"name":"\\\\.\\DISPLAY1","identity":"A|B","left":0,"top":0,"right":1920,"bottom":1080},
                              {"name":"\\\\.\\DISPLAY2","identity":"C|D","left":1920,"top":0,"right":3840,"bottom":1080}]})",
       "", 2},
      {"empty", R"({"captureDisplays":[]})", "", 0},
      {"missing", R"({})", "Validated owned monitor selection is required", 0},
      {"not an array", R"({"captureDisplays":{}})", "Validated owned monitor selection is required", 0},
      {"three", R"({"captureDisplays":[{},{},{}]})", "Validated owned monitor selection is required", 0},
      {"too large", R"({"captureDisplays":[{"left":2147483648,"top":0,"right":1,"bottom":1}]})",
       "Invalid monitor coordinate", 0},
      {"fraction", R"({"captureDisplays":[{"left":1.5,"top":0,"right":1,"bottom":1}]})", "Invalid monitor coordinate", 0},
      {"missing coordinate", R"({"captureDisplays":[{"left":0,"top":0,"right":1}]})", "Invalid monitor coordinate", 0},
      {"text coordinate", R"({"captureDisplays":[{"left":"0","top":0,"right":1,"bottom":1}]})",
       "Invalid monitor coordinate", 0},
      {"smallest coordinate", R"({"captureDisplays":[{"left":-2147483648,"top":0,"right":1,"bottom":1,"name":5}]})", "",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json message = parseControlJson(c.message);
    CaptureSelection selection;
    EXPECT_EQ(captureSelectionFailureOf([&] { selection = parseCaptureDisplays(message, area); }), c.error);
    if (*c.error != 0) continue;
    EXPECT_EQ(selection.area, area);
    EXPECT_EQ(selection.monitors.size(), c.monitors);
  }
  const Json two = parseControlJson(cases[0].message);
  const CaptureSelection s = parseCaptureDisplays(two, area);
  EXPECT_EQ(s.monitors[1], (CaptureMonitor{kDisplay2, u"C|D", {1920, 0, 3840, 1080}, false}));
  // Invalid UTF-8 in a name.
  Json bad = two;
  setJsonString(std::get<JsonArray>(std::get<JsonObject>(bad).at("captureDisplays"))[0], "name", "\xC3");
  EXPECT_EQ(captureSelectionFailureOf([&] { parseCaptureDisplays(bad, area); }), "Invalid UTF8 text");
}

TEST(ValidateCaptureSelection, Table) {
  const CaptureMonitor left = owned(kDisplay1, {0, 0, 1920, 1080});
  const CaptureMonitor right = owned(kDisplay2, {1920, 0, 3840, 1080});
  const CaptureMonitor console{u"\\\\.\\DISPLAY3", u"CON|K", {-1920, 0, 0, 1080}, true};
  struct Case {
    const char* name;
    CaptureSelection selection;
    std::vector<CaptureMonitor> present;
    const char* error;
  };
  const Case cases[] = {
      {"two side by side", {{0, 0, 3840, 1080}, {left, right}}, {left, right, console}, ""},
      {"one", {{0, 0, 1920, 1080}, {left}}, {left, right}, ""},
      {"none", {{0, 0, 1920, 1080}, {}}, {left}, "Only the selected owned virtual monitors can be captured"},
      {"three", {{0, 0, 1920, 1080}, {left, left, left}}, {left}, "Only the selected owned virtual monitors can be captured"},
      {"lower-case name", {{0, 0, 1920, 1080}, {owned(u"\\\\.\\display1", {0, 0, 1920, 1080})}}, {left},
       "Invalid owned virtual monitor geometry"},
      {"short name", {{0, 0, 1920, 1080}, {owned(u"\\\\.\\DISPLA", {0, 0, 1920, 1080})}}, {left},
       "Invalid owned virtual monitor geometry"},
      {"no identity", {{0, 0, 1920, 1080}, {CaptureMonitor{kDisplay1, u"", {0, 0, 1920, 1080}, false}}}, {left},
       "Invalid owned virtual monitor geometry"},
      {"inverted", {{0, 0, 1920, 1080}, {owned(kDisplay1, {1920, 0, 0, 1080})}}, {left},
       "Invalid owned virtual monitor geometry"},
      {"outside the area", {{0, 0, 1920, 1000}, {left}}, {left}, "Selected monitor lies outside the validated capture area"},
      {"same name twice", {{0, 0, 3840, 1080}, {left, owned(kDisplay1, {1920, 0, 3840, 1080})}}, {left, right},
       "Overlapping virtual monitors cannot be captured"},
      {"overlapping", {{0, 0, 3840, 1080}, {left, owned(kDisplay2, {1919, 0, 3839, 1080})}}, {left, right},
       "Overlapping virtual monitors cannot be captured"},
      {"moved by one pixel", {{0, 0, 3840, 1080}, {left, owned(kDisplay2, {1920, 1, 3840, 1081})}}, {left, right},
       "Selected monitor lies outside the validated capture area"},
      {"moved inside its area", {{0, 0, 1921, 1080}, {owned(kDisplay1, {1, 0, 1921, 1080})}}, {left},
       "Selected virtual monitor changed; reconnect the session"},
      {"no present monitor", {{0, 0, 1920, 1080}, {left}}, {}, "Selected virtual monitor changed; reconnect the session"},
      {"another identity", {{0, 0, 1920, 1080}, {CaptureMonitor{kDisplay1, u"X|Y", {0, 0, 1920, 1080}, false}}}, {left},
       "Selected virtual monitor changed; reconnect the session"},
      {"a gap", {{0, 0, 3841, 1080}, {left, owned(kDisplay2, {1921, 0, 3841, 1080})}},
       {left, owned(kDisplay2, {1921, 0, 3841, 1080})},
       "Virtual monitors must be adjacent; gaps or console displays are not captured"},
      {"console overlapping by one pixel", {{0, 0, 1920, 1080}, {left}},
       {left, CaptureMonitor{u"\\\\.\\DISPLAY3", u"CON|K", {-1920, 0, 1, 1080}, true}},
       "A console or unselected monitor intersects the capture area"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(captureSelectionFailureOf([&] { validateCaptureSelection(c.selection, c.present); }), c.error);
  }
  // The area of a display: its one monitor with exactly the mode rectangle.
  EXPECT_EQ(validateOwnedCaptureArea(kDisplay1, u"ID|KEY", {left, right}, {0, 0, 1920, 1080}),
            (capture::PixelRect{0, 0, 1920, 1080}));
  EXPECT_EQ(captureSelectionFailureOf([&] { validateOwnedCaptureArea(kDisplay1, u"ID|KEY", {left, right}, {0, 0, 1280, 1024}); }),
            "Selected virtual monitor changed; reconnect the session");
}

// A scripted enumeration: monitors and display devices as the test lists them.
struct Enumeration {
  std::vector<std::optional<MonitorInfoRecord>> monitors;
  std::vector<DisplayDeviceRecord> devices;
  bool fails = false;
  MonitorEnumerationAccess access() const {
    MonitorEnumerationAccess a;
    a.enumMonitors = [this](const std::function<bool(const std::optional<MonitorInfoRecord>&)>& each) {
      if (fails) return false;
      for (const auto& m : monitors) {
        if (!each(m)) break;
      }
      return true;
    };
    a.displayDevice = [this](std::uint32_t i) -> std::optional<DisplayDeviceRecord> {
      if (i >= devices.size()) return std::nullopt;
      return devices[i];
    };
    a.displayModeRect = [this](const std::u16string& name) -> std::optional<capture::PixelRect> {
      for (const auto& m : monitors) {
        if (m && m->deviceName == name) return m->rect;
      }
      return std::nullopt;
    };
    return a;
  }
};

TEST(ListCaptureMonitors, IdentitiesAndFailures) {
  Enumeration e;
  e.monitors = {MonitorInfoRecord{kDisplay1, {0, 0, 1920, 1080}, true}, MonitorInfoRecord{kDisplay2, {1920, 0, 3840, 1080}, false}};
  e.devices = {DisplayDeviceRecord{u"\\\\.\\display2", u"PCI\\B", u"\\Key\\2"}, DisplayDeviceRecord{kDisplay1, u"PCI\\A", u""}};
  const std::vector<CaptureMonitor> list = listCaptureMonitors(e.access());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (CaptureMonitor{kDisplay1, u"PCI\\A|", {0, 0, 1920, 1080}, true}));
  EXPECT_EQ(list[1], (CaptureMonitor{kDisplay2, u"PCI\\B|\\Key\\2", {1920, 0, 3840, 1080}, false}));

  struct Case {
    const char* name;
    std::function<void(Enumeration&)> change;
  };
  const Case cases[] = {
      {"enumeration fails", [](Enumeration& x) { x.fails = true; }},
      {"no monitor", [](Enumeration& x) { x.monitors.clear(); }},
      {"monitor info fails", [](Enumeration& x) { x.monitors.push_back(std::nullopt); }},
      {"identity only |", [](Enumeration& x) { x.devices[1].deviceId = u""; }},
      {"device is the 65th",
       [](Enumeration& x) {
         const DisplayDeviceRecord last = x.devices[1];
         x.devices.pop_back();
         while (x.devices.size() < 64) x.devices.push_back(DisplayDeviceRecord{u"\\\\.\\DISPLAY99", u"I", u"K"});
         x.devices.push_back(last);
       }},
      {"65 monitors",
       [](Enumeration& x) {
         while (x.monitors.size() < 65) x.monitors.push_back(x.monitors[0]);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Enumeration changed = e;
    c.change(changed);
    EXPECT_EQ(captureSelectionFailureOf([&] { listCaptureMonitors(changed.access()); }),
              "Cannot validate the selected virtual monitor topology");
  }

  // The capture rectangle query: the display's validated rectangle, or nothing.
  Enumeration single;
  single.monitors = {MonitorInfoRecord{kDisplay1, {0, 0, 1920, 1080}, true}};
  single.devices = {DisplayDeviceRecord{kDisplay1, u"ID", u"KEY"}};
  EXPECT_EQ(captureRectangleQuery(kDisplay1, u"ID|KEY", single.access())(), (capture::PixelRect{0, 0, 1920, 1080}));
  EXPECT_EQ(captureRectangleQuery(kDisplay1, u"OTHER|KEY", single.access())(), std::nullopt);
  EXPECT_EQ(captureRectangleQuery(u"", u"ID|KEY", single.access())(), std::nullopt);
  EXPECT_EQ(captureRectangleQuery(kDisplay1, u"ID|KEY", e.access())(), std::nullopt);  // DISPLAY2's device differs
}

}  // namespace
}  // namespace host
