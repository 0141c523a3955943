#include "setup/ui/setup_layout.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace host::setup {

PixelSize mainClientPixels(double scale) {
    return {static_cast<int>(560 * scale), static_cast<int>(470 * scale)};
}

int logicalLength(int pixels, double scale) {
    return scale > 0 ? static_cast<int>(pixels / scale) : pixels;
}

int actionRowTop(int logicalHeight) { return std::min(logicalHeight - 65, 405); }

bool isShortWindow(int logicalHeight) { return logicalHeight < 430; }

int resultPanelHeight(const std::vector<int>& titleLines, const std::vector<int>& detailLines, int gap,
                      bool hasToggle) {
    int height = 16;
    for (std::size_t i = 0; i < titleLines.size(); ++i) {
        height += titleLines[i] * 21;
        if (i > 0) height += gap;
        if (detailLines[i] > 0) height += detailLines[i] * 19 + 2;
    }
    return height + (hasToggle ? 46 : 16);
}

ResultPanelLayout layoutResultPanel(std::vector<ResultRow> rows, int logicalWidth, int logicalHeight,
                                    bool detailsOpen, bool hasToggle, const TextMetrics& metrics, double scale) {
    ResultPanelLayout panel;
    panel.hasToggle = hasToggle;
    panel.panelTop = isShortWindow(logicalHeight) ? 144 : 168;
    const int available = std::max(actionRowTop(logicalHeight) - 14 - panel.panelTop, 48);
    panel.rows = std::move(rows);
    if (panel.rows.empty() || (detailsOpen && hasToggle)) {
        panel.panelHeight = available;
        return panel;
    }
    panel.rowGap = panel.rows.size() < 3 ? 14 : 10;
    const double width = logicalWidth - 120;
    for (const ResultRow& row : panel.rows) {
        panel.titleLines.push_back(
            std::max(metrics.countWrappedLines(row.title, width, 13.5, TextSemibold, scale), 1));
        panel.detailLines.push_back(std::min(metrics.countWrappedLines(row.detail, width, 12.5, 0, scale), 3));
    }
    int height = resultPanelHeight(panel.titleLines, panel.detailLines, panel.rowGap, hasToggle);
    while (height > available) {
        std::size_t most = panel.detailLines.size();
        for (std::size_t i = 0; i < panel.detailLines.size(); ++i) {
            if (panel.detailLines[i] > 0 && (most == panel.detailLines.size() ||
                                              panel.detailLines[i] >= panel.detailLines[most])) {
                most = i;
            }
        }
        if (most == panel.detailLines.size()) break;
        --panel.detailLines[most];
        height = resultPanelHeight(panel.titleLines, panel.detailLines, panel.rowGap, hasToggle);
    }
    panel.panelHeight = std::min(available, height);
    return panel;
}

MainControlsLayout layoutMainControls(int logicalWidth, int logicalHeight, const ResultPanelLayout& panel) {
    const double w = logicalWidth;
    MainControlsLayout layout;
    layout.rowY = actionRowTop(logicalHeight);
    const double rowY = layout.rowY;
    layout.button1 = {w - 176, rowY, 148, 38};
    layout.button2 = {w - 258, rowY, 70, 38};
    layout.button3 = {24, rowY + 7, 100, 24};
    layout.progressBar = {200, isShortWindow(logicalHeight) ? 289.0 : 390.0, w - 228, 5};
    layout.button4 = {w - 160, static_cast<double>(panel.panelTop + panel.panelHeight - 36), 118, 24};
    layout.detailsBox = {46, static_cast<double>(panel.panelTop + 14), w - 104,
                         static_cast<double>(std::max(panel.panelHeight - 60, 24))};
    return layout;
}

RunningViewLayout layoutRunningView(int logicalWidth, int logicalHeight, std::u16string_view condensedStatus,
                                    const TextMetrics& metrics, double scale) {
    RunningViewLayout layout;
    const bool compact = isShortWindow(logicalHeight);
    const std::u16string_view status = condensedStatus.empty() ? u"설치를 준비하고 있어요" : condensedStatus;
    layout.statusLines =
        compact ? 1 : std::clamp(metrics.countWrappedLines(status, logicalWidth - 120, 12.5, 0, scale), 1, 2);
    const int rowY = actionRowTop(logicalHeight);
    layout.cardTop = compact ? 140 : 166;
    layout.cardHeight = rowY - 32 - layout.statusLines * 18 - 10 - layout.cardTop;
    layout.rowHeight = std::min((layout.cardHeight - 14) / 6, 28.0);
    layout.markerRadius = std::min(layout.rowHeight / 2 - 2, 9.0);
    layout.statusY = rowY - 32 - layout.statusLines * 18;
    return layout;
}

double progressFillWidth(double trackWidth, double shownProgress) {
    const double fw = trackWidth * std::clamp(shownProgress, 0.0, 1.0);
    return fw > 0.5 ? std::max(fw, 6.0) : 0.0;
}

int wheelScrollLines(int wheelDelta) { return wheelDelta / -40; }

std::vector<std::u16string> confirmationParagraphs(std::u16string_view body) {
    std::vector<std::u16string> paragraphs;
    if (body.empty()) return paragraphs;
    std::size_t start = 0;
    while (true) {
        const std::size_t feed = body.find(u'\n', start);
        paragraphs.emplace_back(body.substr(start, feed == std::u16string_view::npos ? feed : feed - start));
        if (feed == std::u16string_view::npos) break;
        start = feed + 1;
    }
    return paragraphs;
}

ConfirmationLayout measureConfirmation(std::u16string_view heading, std::u16string_view body, std::u16string_view note,
                                       const std::vector<ConfirmationItem>& items, double contentWidth,
                                       const TextMetrics& metrics, double scale) {
    const double a = contentWidth;
    ConfirmationLayout layout;
    layout.headingLines = std::max(metrics.countWrappedLines(heading, a - 102, 17, TextBold, scale), 1);
    const double headingBlock = layout.headingLines * 24.0;
    const double block = std::max(headingBlock, 34.0);
    layout.headingY = 26 + (block - headingBlock) / 2;
    double y = 26 + block + 16;
    layout.bodyTop = y;
    const std::vector<std::u16string> paragraphs = confirmationParagraphs(body);
    for (const std::u16string& paragraph : paragraphs) {
        if (!paragraph.empty()) y += metrics.countWrappedLines(paragraph, a - 56, 13.5, 0, scale) * 21.0;
        y += 6;
    }
    y -= 6;
    if (!items.empty()) {
        layout.itemsTop = y + 14;
        double height = 24 + 6.0 * static_cast<double>(items.size() - 1);
        for (const ConfirmationItem& item : items) {
            const int lines =
                metrics.countWrappedLines(item.value, a - 168, 12.5, item.monospace ? TextMonospace : 0, scale);
            height += std::max(lines, 1) * 19.0;
        }
        layout.itemsHeight = height;
        y = layout.itemsTop + layout.itemsHeight;
    }
    if (!note.empty()) {
        layout.noteLines = std::max(metrics.countWrappedLines(note, a - 84, 12.5, 0, scale), 1);
        layout.noteTop = y + 16;
        y = layout.noteTop + layout.noteLines * 19.0 + 22;
    }
    layout.buttonsTop = y + 24;
    layout.totalHeight = y + 24 + 38 + 24;
    return layout;
}

PixelSize confirmationClientPixels(double totalHeight, double scale) {
    return {static_cast<int>(520 * scale), static_cast<int>(std::ceil(totalHeight) * scale)};
}

ConfirmationButtons layoutConfirmationButtons(int logicalWidth, int logicalHeight, bool noticeMode) {
    const double r = std::max(logicalWidth - 28, 170);
    const double y = std::max(logicalHeight - 62, 0);
    ConfirmationButtons buttons;
    buttons.confirm = {std::max(r - 170, 0.0), y, 170, 38};
    buttons.cancel = noticeMode ? buttons.confirm : DipRect{std::max(r - 266, 0.0), y, 84, 38};
    return buttons;
}

PixelRect splashRect(const PixelRect& workArea, double scale) {
    const long cx = std::lround(440 * scale);
    const long cy = std::lround(168 * scale);
    const long left = workArea.left + (workArea.right - workArea.left - cx) / 2;
    const long top = workArea.top + (workArea.bottom - workArea.top - cy) / 2;
    return {left, top, left + cx, top + cy};
}

PixelRect centredInArea(const PixelRect& area, int width, int height) {
    const long left = std::max(area.left + (area.right - area.left - width) / 2, area.left);
    const long top = std::max(area.top + (area.bottom - area.top - height) / 2, area.top);
    return {left, top, left + width, top + height};
}

}  // namespace host::setup
