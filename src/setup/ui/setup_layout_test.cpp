// Geometry of the setup windows at any DPI, with an injected line counter.
#include <gtest/gtest.h>

#include <map>

#include "setup/ui/setup_layout.h"

namespace host::setup {
namespace {

// Line counts looked up by text; unknown texts take one line.
class TableMetrics : public TextMetrics {
public:
    std::map<std::u16string, int> lines;
    int countWrappedLines(std::u16string_view text, double, double, std::uint32_t, double) const override {
        if (text.empty()) return 0;
        const auto found = lines.find(std::u16string(text));
        return found == lines.end() ? 1 : found->second;
    }
};

TEST(SetupLayout, MainWindowAtAnyScale) {
    EXPECT_EQ(mainClientPixels(1.5), (PixelSize{840, 705}));
    EXPECT_EQ(mainClientPixels(1.25), (PixelSize{700, 587}));
    const ResultPanelLayout panel;
    const MainControlsLayout normal = layoutMainControls(560, 470, panel);
    EXPECT_EQ(normal.rowY, 405);
    EXPECT_EQ(normal.button1, (DipRect{384, 405, 148, 38}));
    EXPECT_EQ(normal.button2, (DipRect{302, 405, 70, 38}));
    EXPECT_EQ(normal.button1.y + normal.button1.height, 470 - 27);
    const MainControlsLayout compact = layoutMainControls(480, 380, panel);
    EXPECT_EQ(compact.rowY, 315);
    EXPECT_EQ(compact.progressBar.y, 289);
    // A client that is not a whole number of DIP rounds down, as the window reads it.
    EXPECT_EQ(logicalLength(705, 1.5), 470);
    EXPECT_EQ(logicalLength(587, 1.25), 469);
}

TEST(SetupLayout, ResultPanelGivesUpDetailLinesFromTheLastRowsFirst) {
    TableMetrics metrics;
    std::vector<ResultRow> rows;
    for (int i = 0; i < 5; ++i) {
        std::u16string detail = u"detail ";
        detail.push_back(static_cast<char16_t>(u'0' + i));
        metrics.lines[detail] = 3;
        rows.push_back({1, u"title", detail});
    }
    // 470 DIP: panel top 168, room 405 - 14 - 168 = 223.
    const ResultPanelLayout panel = layoutResultPanel(rows, 560, 470, false, true, metrics, 1.0);
    EXPECT_EQ(panel.panelTop, 168);
    EXPECT_EQ(panel.rowGap, 10);
    // Full: 16 + 5*21 + 4*10 + 5*(3*19+2) + 46 = 502; without any detail 207, and one detail line
    // more (21 with its spacing) would not fit.
    EXPECT_EQ(panel.detailLines, (std::vector<int>{0, 0, 0, 0, 0}));
    EXPECT_EQ(panel.panelHeight, resultPanelHeight(panel.titleLines, panel.detailLines, 10, true));
    EXPECT_LE(panel.panelHeight, 223);

    const ResultPanelLayout compact = layoutResultPanel(rows, 480, 380, false, false, metrics, 1.0);
    EXPECT_EQ(compact.panelTop, 144);
    EXPECT_EQ(compact.panelHeight, 315 - 14 - 144);

    const ResultPanelLayout open = layoutResultPanel(rows, 560, 470, true, true, metrics, 1.0);
    EXPECT_EQ(open.panelHeight, 223);
    EXPECT_TRUE(open.detailLines.empty());
    const MainControlsLayout controls = layoutMainControls(560, 470, open);
    EXPECT_EQ(controls.detailsBox, (DipRect{46, 182, 456, 163}));
    EXPECT_EQ(controls.button4, (DipRect{400, 168 + 223 - 36, 118, 24}));
}

TEST(SetupLayout, ResultPanelTieGoesToTheLaterRow) {
    TableMetrics metrics;
    metrics.lines[u"a"] = 3;
    metrics.lines[u"b"] = 3;
    metrics.lines[u"c"] = 1;
    // 16 + 2*21 + 14 + 2*59 + 46 = 236 > 223: one line less fits, taken from the later row.
    const ResultPanelLayout two = layoutResultPanel({{0, u"t", u"a"}, {0, u"t", u"b"}}, 560, 470, false, true, metrics, 1.0);
    EXPECT_EQ(two.detailLines, (std::vector<int>{3, 2}));
    EXPECT_EQ(two.panelHeight, 217);
    // The row with the most lines gives up first, wherever it stands.
    const ResultPanelLayout three =
        layoutResultPanel({{0, u"t", u"a"}, {0, u"t", u"c"}}, 560, 430, false, true, metrics, 1.0);
    // Room 365 - 14 - 168 = 183; 16 + 42 + 14 + 59 + 21 + 46 = 198: one line from the first row.
    EXPECT_EQ(three.detailLines, (std::vector<int>{2, 1}));
    EXPECT_EQ(three.panelHeight, 179);
}

TEST(SetupLayout, RunningViewAndProgress) {
    EstimatedTextMetrics metrics;
    const RunningViewLayout normal = layoutRunningView(560, 470, u"짧은 상태", metrics, 1.0);
    EXPECT_EQ(normal.statusLines, 1);
    EXPECT_EQ(normal.cardTop, 166);
    EXPECT_EQ(normal.cardHeight, 405 - 32 - 18 - 10 - 166);
    EXPECT_DOUBLE_EQ(normal.rowHeight, (179 - 14) / 6.0);
    EXPECT_EQ(normal.markerRadius, 9);
    const RunningViewLayout two = layoutRunningView(560, 470, std::u16string(200, u'x'), metrics, 1.0);
    EXPECT_EQ(two.statusLines, 2);
    const RunningViewLayout compact = layoutRunningView(480, 380, std::u16string(200, u'x'), metrics, 1.0);
    EXPECT_EQ(compact.statusLines, 1);
    EXPECT_EQ(compact.cardTop, 140);

    EXPECT_DOUBLE_EQ(progressFillWidth(504, 0.005), 6.0);
    EXPECT_DOUBLE_EQ(progressFillWidth(504, 0.4 / 504), 0.0);
    EXPECT_DOUBLE_EQ(progressFillWidth(504, 0.5), 252.0);
    EXPECT_DOUBLE_EQ(progressFillWidth(504, 3.0), 504.0);
    EXPECT_EQ(wheelScrollLines(-4 * 120), 12);
    EXPECT_EQ(wheelScrollLines(120), -3);
}

TEST(SetupLayout, ConfirmationMeasure) {
    TableMetrics metrics;
    const ConfirmationLayout one = measureConfirmation(u"heading", u"", u"", {}, 520, metrics, 1.0);
    EXPECT_EQ(one.headingY, 31);
    EXPECT_EQ(one.bodyTop, 76);
    EXPECT_EQ(one.buttonsTop, 94);
    EXPECT_EQ(one.totalHeight, 156);

    metrics.lines[u"two-line heading"] = 2;
    const ConfirmationLayout two = measureConfirmation(u"two-line heading", u"", u"", {}, 520, metrics, 1.0);
    EXPECT_EQ(two.headingY, 26);
    EXPECT_EQ(two.bodyTop, 90);

    metrics.lines[u"FINGERPRINT"] = 3;
    const std::vector<ConfirmationItem> items = {{u"서명자", u"name", false}, {u"지문", u"FINGERPRINT", true}};
    const ConfirmationLayout full = measureConfirmation(u"h", u"p1\n\np2", u"note", items, 520, metrics, 1.0);
    // Paragraphs: 21 + 6, 6, 21 + 6, less 6 = 54 after 76.
    EXPECT_EQ(full.itemsTop, 76 + 54 + 14);
    EXPECT_EQ(full.itemsHeight, 24 + 19 + 3 * 19 + 6);
    EXPECT_EQ(full.noteTop, full.itemsTop + full.itemsHeight + 16);
    EXPECT_EQ(full.totalHeight, full.noteTop + 19 + 22 + 24 + 38 + 24);
    EXPECT_EQ(confirmationParagraphs(u"a\n\nb\n"), (std::vector<std::u16string>{u"a", u"", u"b", u""}));

    EXPECT_EQ(confirmationClientPixels(156.25, 1.5), (PixelSize{780, 235}));
    const ConfirmationButtons buttons = layoutConfirmationButtons(520, 156, false);
    EXPECT_EQ(buttons.confirm, (DipRect{322, 94, 170, 38}));
    EXPECT_EQ(buttons.cancel, (DipRect{226, 94, 84, 38}));
    EXPECT_EQ(layoutConfirmationButtons(520, 156, true).cancel, buttons.confirm);
    EXPECT_EQ(layoutConfirmationButtons(100, 40, false).cancel, (DipRect{0, 0, 84, 38}));
}

TEST(SetupLayout, SplashAndCentring) {
    const PixelRect work{0, 0, 1920, 1040};
    EXPECT_EQ(splashRect(work, 1.0), (PixelRect{740, 436, 1180, 604}));
    // 440 x 1.25 = 550, 168 x 1.25 = 210; 168 x 1.75 = 294, 440 x 1.75 = 770.
    EXPECT_EQ(splashRect({100, 50, 1101, 851}, 1.75), (PixelRect{100 + 115, 50 + 253, 100 + 115 + 770, 50 + 253 + 294}));
    EXPECT_EQ(centredInArea({1920, 0, 3840, 1080}, 600, 500), (PixelRect{2580, 290, 3180, 790}));
    EXPECT_EQ(centredInArea({0, 0, 400, 300}, 600, 500), (PixelRect{0, 0, 600, 500}));
}

}  // namespace
}  // namespace host::setup
