/*
 * Holds the settings window's decisions without touching a control, so they can run without a
 * window. A command that starts a task sets the busy flag, which refuses further commands and
 * closing until taskDone clears it. Registering depends on a passed test of the address as it now
 * stands, so edits, new tests and test results all change the same tested origin. The layout
 * functions are separate from that state and work on numbers alone.
 */
#include "ui/settings_window_model.h"

namespace host {

void SettingsWindowModel::addressEdited(const std::u16string& address) {
    address_ = address;
    testedOrigin_.clear();
}

// The empty check matters at the start, when address and tested origin are both empty and would
// compare equal. Administrator rights are not asked for here; the command answers a plain user
// with the elevated relaunch.
bool SettingsWindowModel::registerEnabled() const {
    return !busy_ && !testedOrigin_.empty() && address_ == testedOrigin_;
}

SettingsAction SettingsWindowModel::command(std::uint32_t id) {
    if (busy_) return SettingsAction::kNone;
    switch (id) {
        case kSettingsTest:
            // The earlier pass is dropped before the new test starts, so a failed retest leaves
            // the address untested.
            testedOrigin_.clear();
            message_ = kSettingsTestStarting;
            busy_ = true;
            return SettingsAction::kStartTask;
        case kSettingsRegister:
            // Rights come before the tested address: a plain user is sent to the relaunch even
            // when nothing was tested.
            if (!administrator_) return SettingsAction::kRelaunchElevated;
            if (testedOrigin_.empty() || address_ != testedOrigin_) {
                message_ = kSettingsTestFirst;
                return SettingsAction::kNone;
            }
            message_ = kSettingsRegisterStarting;
            busy_ = true;
            return SettingsAction::kStartTask;
        case kSettingsElevate: return SettingsAction::kRelaunchElevated;
        case kSettingsRefresh: return SettingsAction::kRefresh;
        case kSettingsStartService:
        case kSettingsStopService:
            // No busy flag is set, so no taskDone is needed after a service request.
            return administrator_ ? SettingsAction::kServiceRequest : SettingsAction::kRelaunchElevated;
        case kSettingsDisplay:
            if (!administrator_) return SettingsAction::kRelaunchElevated;
            message_ = kSettingsDisplayStarting;
            busy_ = true;
            return SettingsAction::kStartTask;
        default: return SettingsAction::kNone;
    }
}

void SettingsWindowModel::taskDone(const SettingsTaskResult& result) {
    // Cleared for failures too; otherwise no command would be accepted again and the window could
    // not close.
    busy_ = false;
    // A test counts only for the address it tested: an edit while it ran leaves nothing tested.
    if (result.command == kSettingsTest && result.ok && address_ == result.origin) testedOrigin_ = result.origin;
    message_ = result.message;
}

bool SettingsWindowModel::mayClose() {
    if (!busy_) return true;
    message_ = kSettingsCloseWait;
    return false;
}

int scaledSettingsLength(int units, double scale) { return static_cast<int>(units * scale); }

std::vector<SettingsControlBox> settingsControlBoxes(double scale) {
    static constexpr SettingsControlBox kUnits[] = {
        {28, 24, 600, 38},  {30, 72, 605, 26},  {30, 110, 290, 34}, {334, 110, 290, 34}, {30, 165, 590, 23},
        {30, 193, 590, 34}, {30, 239, 590, 36}, {30, 291, 590, 23}, {30, 319, 590, 34},  {30, 365, 590, 38},
        {30, 421, 420, 42}, {463, 423, 157, 34}, {30, 599, 590, 48}, {30, 660, 286, 32}, {334, 660, 286, 32},
        {30, 708, 590, 70},
    };
    std::vector<SettingsControlBox> boxes;
    for (const SettingsControlBox& box : kUnits) {
        // Position and size are truncated separately, so a right edge can land a pixel short: at
        // 1.5, x 463 and width 157 give 694 + 235 = 929, while 620 units give 930.
        boxes.push_back({scaledSettingsLength(box.x, scale), scaledSettingsLength(box.y, scale),
                         scaledSettingsLength(box.width, scale), scaledSettingsLength(box.height, scale)});
    }
    return boxes;
}

bool settingsLayoutFits(const std::vector<SettingsControlBox>& boxes, int clientWidth, double scale) {
    const int contentEnd = scaledSettingsLength(kSettingsContentHeight, scale);
    for (const SettingsControlBox& box : boxes) {
        if (box.x < 0 || box.x + box.width > clientWidth + 1 || box.y + box.height > contentEnd + 1) return false;
    }
    return true;
}

}  // namespace host
