/*
 * Drives the window model as the window would: edit the address, give a command, then hand back a
 * task result. No task really runs; between command and taskDone the model simply stays busy,
 * which lets a test place an edit or a close in that gap. The layout test stands apart and checks
 * the scaled sizes at three scales.
 */
#include "ui/settings_window_model.h"

#include <gtest/gtest.h>

namespace host {
namespace {

const std::u16string kOrigin = u"https://broker.example";

SettingsTaskResult testPassed(const std::u16string& origin) { return {true, kSettingsTest, origin, u"연결 확인 완료 · Zorvane Broker 2.0"}; }

TEST(SettingsWindowModel, EditingTheAddressAfterAPassedTestDisablesRegister) {
    SettingsWindowModel model(true);
    model.addressEdited(kOrigin);
    EXPECT_FALSE(model.registerEnabled());
    ASSERT_EQ(model.command(kSettingsTest), SettingsAction::kStartTask);
    EXPECT_FALSE(model.inputsEnabled());
    model.taskDone(testPassed(kOrigin));
    EXPECT_TRUE(model.registerEnabled());
    model.addressEdited(kOrigin + u"1");
    EXPECT_FALSE(model.registerEnabled());
    // The command repeats the check itself, so a register request is refused even if it arrives
    // while the button should be disabled.
    EXPECT_EQ(model.command(kSettingsRegister), SettingsAction::kNone);
    EXPECT_EQ(model.message(), kSettingsTestFirst);
}

TEST(SettingsWindowModel, CommandsDuringATaskDoNothing) {
    SettingsWindowModel model(true);
    model.addressEdited(kOrigin);
    model.command(kSettingsTest);
    for (std::uint32_t id : {kSettingsTest, kSettingsRegister, kSettingsDisplay, kSettingsStartService, kSettingsElevate}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(model.command(id), SettingsAction::kNone);
        // The first task's text must survive: an ignored command may not replace it with its own
        // message.
        EXPECT_EQ(model.message(), kSettingsTestStarting);
    }
}

TEST(SettingsWindowModel, ClosingDuringATaskShowsTheWaitText) {
    SettingsWindowModel model(true);
    EXPECT_TRUE(model.mayClose());
    model.command(kSettingsDisplay);
    EXPECT_FALSE(model.mayClose());
    EXPECT_EQ(model.message(), kSettingsCloseWait);
    // A failed task ends the wait as well, and its message replaces the wait text.
    model.taskDone({false, kSettingsDisplay, u"", u"display_setup_failed"});
    EXPECT_TRUE(model.mayClose());
    EXPECT_EQ(model.message(), u"display_setup_failed");
}

TEST(SettingsWindowModel, ATestWhoseAddressChangedWhileItRanMarksNothing) {
    SettingsWindowModel model(true);
    model.addressEdited(kOrigin);
    model.command(kSettingsTest);
    model.addressEdited(kOrigin + u"/x");
    // The result names the address the test began with, which no longer equals the edited one, so
    // the pass is discarded.
    model.taskDone(testPassed(kOrigin));
    EXPECT_TRUE(model.testedOrigin().empty());
    EXPECT_FALSE(model.registerEnabled());
}

TEST(SettingsWindowModel, AUserIsSentToTheElevatedRelaunch) {
    SettingsWindowModel model(false);
    for (std::uint32_t id : {kSettingsRegister, kSettingsStartService, kSettingsStopService, kSettingsDisplay, kSettingsElevate}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(model.command(id), SettingsAction::kRelaunchElevated);
        // The relaunch is not a task, so the model stays free and the next command in the loop is
        // not refused as busy.
        EXPECT_FALSE(model.busy());
    }
    // Testing needs no administrator rights. It comes last because it leaves the model busy.
    EXPECT_EQ(model.command(kSettingsTest), SettingsAction::kStartTask);
}

TEST(SettingsWindowModel, LayoutAtEveryScale) {
    struct Case {
        double scale;
        int width;
        int content;
    };
    // The content heights show truncation: 805 units give 1207.5 at 1.5 and 2012.5 at 2.5, and the
    // half is dropped.
    for (const Case& c : {Case{1.0, 680, 805}, Case{1.5, 1020, 1207}, Case{2.5, 1700, 2012}}) {
        SCOPED_TRACE(c.scale);
        EXPECT_EQ(scaledSettingsLength(kSettingsWindowWidth, c.scale), c.width);
        EXPECT_EQ(scaledSettingsLength(kSettingsContentHeight, c.scale), c.content);
        // The client area is the window less its frame and scroll bar: at least 640 units.
        const std::vector<SettingsControlBox> boxes = settingsControlBoxes(c.scale);
        // The box reaching furthest right starts at 30 and is 605 wide. At 1.5 it ends at 45 + 907
        // = 952, inside the 960 pixels of 640 units but beyond the 900 of 600 units, even with the
        // one pixel allowed.
        EXPECT_TRUE(settingsLayoutFits(boxes, scaledSettingsLength(640, c.scale), c.scale));
        EXPECT_FALSE(settingsLayoutFits(boxes, scaledSettingsLength(600, c.scale), c.scale));
    }
}

}  // namespace
}  // namespace host
