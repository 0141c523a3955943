// The Windows display scale of the streamed display: the client may ask for another scale, the
// worker changes it through the display configuration interface, and the scale the display had
// before is remembered in the user's display-scale.state so that it comes back at the end of the
// session, or with the next worker after a crash.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/platform/display_config.h"
#include "foundation/text/display_scale_entry.h"

namespace host {

struct Json;

// Percent by index; Windows names a scale as a step relative to the recommended one, and the
// smallest step always stands for 100 %.
inline constexpr std::int32_t kDisplayScalePercents[] = {100, 125, 150, 175, 200, 225, 250, 300, 350, 400, 450, 500};

struct DisplayScaleTarget {
    DisplayConfigLuid adapterId;
    std::uint32_t sourceId = 0;
    std::u16string monitorDevicePath;
};

struct DisplayScaleRange {
    std::int32_t minimum = 0;
    std::int32_t current = 0;
    std::int32_t maximum = 0;
};
bool usableDisplayScaleRange(const DisplayScaleRange& range);

struct DisplayScaleAccess {
    std::function<std::optional<DisplayScaleTarget>(const std::u16string& gdiName)> findTarget;
    std::function<std::optional<DisplayScaleRange>(const DisplayScaleTarget&)> readRange;
    std::function<bool(const DisplayScaleTarget&, std::int32_t step)> writeScale;
    std::function<std::optional<std::string>()> readState;
    std::function<bool(const std::string& text)> writeState;
};

using SavedDisplayScale = DisplayScaleEntry;

struct DisplayScaleResult {
    bool ok = false;
    std::int32_t scale = 0;
    std::int32_t maximum = 0;
    std::uint32_t code = 0;  // 1 no target, 2 no usable range, 3 change failed, 4 not saved, 5 no display
    friend bool operator==(const DisplayScaleResult&, const DisplayScaleResult&) = default;
};

class DisplayScaleStore {
public:
    explicit DisplayScaleStore(DisplayScaleAccess access = {}) : access(std::move(access)) {}

    std::vector<SavedDisplayScale> savedScales() const;
    std::optional<SavedDisplayScale> savedScaleFor(const std::u16string& monitorDevicePath) const;
    bool savePrevious(const SavedDisplayScale& entry) const;
    void removeTarget(const std::u16string& monitorDevicePath) const;
    DisplayScaleResult applyScale(std::int32_t percent);
    // Selects the display and answers its applied or current scale; nothing when the client did
    // not offer display scale.
    std::optional<DisplayScaleResult> displayScaleRangeFor(const std::u16string& gdiName);
    std::optional<DisplayScaleResult> requestScale(std::int32_t percent);
    bool restorePrevious();
    void restoreSavedScales(const std::vector<std::u16string>& gdiNames) const;
    std::optional<DisplayScaleResult> selectDisplayFromMessage(const Json& start);

    DisplayScaleAccess access;
    bool initialised = false;
    bool supported = false;
    std::optional<std::int32_t> requested;
    std::u16string displayName;
    std::optional<SavedDisplayScale> previous;
    bool restoreChecked = false;
};

// ---- The client's protocol ----

std::optional<std::int32_t> parseDisplayScalePercent(const Json& value);
std::optional<std::int32_t> parseDisplayScaleMessage(const Json& message);
bool offersDisplayScale(const Json& start);
bool offersDisplayScaleOutputs(const Json& start);
std::optional<std::int32_t> requestedDisplayScale(const Json& start);

struct DisplayScaleTrackOutput {
    std::string id;                 // the track's number in decimal
    std::u16string displayDeviceName;  // empty unless the track covers exactly one display
};
using DisplayScaleOutputResults = std::vector<std::pair<std::string, DisplayScaleResult>>;

// One store per output position of a track session; the list only grows.
class DisplayScaleOutputs {
public:
    explicit DisplayScaleOutputs(DisplayScaleAccess access = {}) : access(std::move(access)) {}
    std::optional<DisplayScaleOutputResults> selectOutputs(const Json& start,
                                                           const std::vector<DisplayScaleTrackOutput>& outputs);
    std::optional<DisplayScaleOutputResults> requestScale(std::int32_t percent);
    bool restorePrevious();

    DisplayScaleAccess access;
    bool initialised = false;
    bool supported = false;
    std::optional<std::int32_t> requested;
    std::vector<DisplayScaleStore> stores;
    std::vector<std::string> outputIds;
};

std::string displayScaleAppliedJson(const std::string& sessionId, const DisplayScaleResult& result);
std::string displayScaleOutputsJson(const std::string& sessionId, const DisplayScaleOutputResults& results);

}  // namespace host
