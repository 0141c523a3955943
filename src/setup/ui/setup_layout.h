// Geometry of the setup windows in DIP (96 per inch), the same at every DPI: the main window's
// controls and result panel, the running view's step card, the confirmation window's measure and
// buttons, and the update splash's size. The windows multiply by their scale when they apply it.
// Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "setup/ui/setup_text.h"
#include "setup/ui/setup_texts.h"

namespace host::setup {

struct DipRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const DipRect&) const = default;
};

struct PixelSize {
    int width = 0, height = 0;
    bool operator==(const PixelSize&) const = default;
};

// The main window's client area in pixels: 560 x 470 DIP, each side truncated.
PixelSize mainClientPixels(double scale);
// A client length in pixels as whole DIP (truncated).
int logicalLength(int pixels, double scale);
// The button row's top: min(H - 65, 405).
int actionRowTop(int logicalHeight);
// Below 430 DIP the window uses its compact layout.
bool isShortWindow(int logicalHeight);

struct ResultPanelLayout {
    std::vector<ResultRow> rows;
    std::vector<int> titleLines;
    std::vector<int> detailLines;  // at most 3 each
    int panelTop = 168;
    int panelHeight = 0;
    int rowGap = 14;
    bool hasToggle = false;
};

int resultPanelHeight(const std::vector<int>& titleLines, const std::vector<int>& detailLines, int gap,
                      bool hasToggle);
// Detail lines are given up, one at a time from the row with the most (the later row on a tie),
// until the panel fits between its top and 14 DIP above the button row.
ResultPanelLayout layoutResultPanel(std::vector<ResultRow> rows, int logicalWidth, int logicalHeight,
                                    bool detailsOpen, bool hasToggle, const TextMetrics& metrics, double scale);

struct MainControlsLayout {
    int rowY = 0;
    DipRect button1, button2, button3, button4, progressBar, detailsBox;
};
MainControlsLayout layoutMainControls(int logicalWidth, int logicalHeight, const ResultPanelLayout& panel);

// The step card of the running view.
struct RunningViewLayout {
    int statusLines = 1;
    double cardTop = 0, cardHeight = 0;
    double rowHeight = 0, markerRadius = 0;
    double statusY = 0;
};
RunningViewLayout layoutRunningView(int logicalWidth, int logicalHeight, std::u16string_view condensedStatus,
                                    const TextMetrics& metrics, double scale);
// The progress fill's width, or 0 when it is not drawn: at least 6 DIP once it is over half a DIP.
double progressFillWidth(double trackWidth, double shownProgress);

// Lines the details box scrolls for a wheel delta (one notch of 120 down is 3 lines).
int wheelScrollLines(int wheelDelta);

struct ConfirmationItem {
    std::u16string label;
    std::u16string value;
    bool monospace = false;
};

struct ConfirmationLayout {
    double headingY = 0;
    int headingLines = 1;
    double bodyTop = 0;
    double itemsTop = 0, itemsHeight = 0;
    double noteTop = 0;
    int noteLines = 0;
    double buttonsTop = 0;
    double totalHeight = 0;
};

// The body's paragraphs, split at every LF; empty paragraphs stay, an empty body has none.
std::vector<std::u16string> confirmationParagraphs(std::u16string_view body);
ConfirmationLayout measureConfirmation(std::u16string_view heading, std::u16string_view body, std::u16string_view note,
                                       const std::vector<ConfirmationItem>& items, double contentWidth,
                                       const TextMetrics& metrics, double scale);
// Client size in pixels: 520 DIP wide, the measured height rounded up to whole DIP.
PixelSize confirmationClientPixels(double totalHeight, double scale);
struct ConfirmationButtons {
    DipRect cancel, confirm;
};
// In notice mode the single (cancel) button takes the confirm button's place.
ConfirmationButtons layoutConfirmationButtons(int logicalWidth, int logicalHeight, bool noticeMode);

// The splash: 440 x 168 DIP rounded half away from zero, centred in the work area.
struct PixelRect {
    long left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const PixelRect&) const = default;
};
PixelRect splashRect(const PixelRect& workArea, double scale);
// Where a window of the given size goes when it is centred in an area (never left of or above it).
PixelRect centredInArea(const PixelRect& area, int width, int height);

}  // namespace host::setup
