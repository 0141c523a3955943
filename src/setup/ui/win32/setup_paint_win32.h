// Drawing of the setup windows: an off-screen buffer the size of the client area with GDI+
// shapes under queued texts, blitted in one piece; the shared shapes and owner-drawn buttons;
// the confirmation and notice window. Window thread only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/ui/setup_layout.h"
#include "setup/ui/setup_text.h"

namespace Gdiplus {
class Graphics;
}
struct IDWriteFactory;
struct IDWriteFontCollection;
struct IDWriteTextFormat;
struct ID2D1Factory;
struct ID2D1DCRenderTarget;

namespace host::setup {

// #RRGGBB as written in the colour tables.
constexpr COLORREF rgb(std::uint32_t hex) {
    return RGB((hex >> 16) & 0xFF, (hex >> 8) & 0xFF, hex & 0xFF);
}

struct TextItem {
    std::u16string text;
    double x = 0, y = 0, width = 0, height = 0;
    double size = 12;
    double lineHeight = 0;
    COLORREF colour = 0;
    std::uint32_t flags = 0;
};

class PaintBuffer {
public:
    PaintBuffer(HDC target, int width, int height, double scale, std::uint32_t background);
    ~PaintBuffer();
    PaintBuffer(const PaintBuffer&) = delete;
    PaintBuffer& operator=(const PaintBuffer&) = delete;

    void queueText(std::u16string text, double x, double y, double width, double height, double size,
                   std::uint32_t colour, std::uint32_t flags, double lineHeight = 0);
    // Draws the queued texts over the shapes and empties the queue.
    void flushText();
    // Copies the buffer to the target DC at (x, y).
    void blit(HDC target, int x, int y);

    Gdiplus::Graphics& graphics() { return *graphics_; }
    HDC dc() const { return dc_; }
    double scale() const { return scale_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_;
    int height_;
    double scale_;
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    void* bits_ = nullptr;
    HGDIOBJ previous_ = nullptr;
    std::unique_ptr<Gdiplus::Graphics> graphics_;
    std::vector<TextItem> items_;
};

// The process's DirectWrite and Direct2D objects with the embedded faces; built on first use and
// kept until the process ends. Each member may be missing; callers then fall back.
class FontSystem {
public:
    static FontSystem& instance();
    // Nothing without DirectWrite or for a size of 0 or less; the caller releases it.
    IDWriteTextFormat* createTextFormat(double pixelSize, std::uint32_t flags);
    double measureTextWidth(IDWriteTextFormat* format, std::u16string_view text);
    std::vector<std::u16string> wrapLinesDirectWrite(std::u16string_view text, double maxWidth, IDWriteTextFormat* format);
    // Draws the items through Direct2D over the DC's 32-bit top-down pixels `bits` (width x
    // height); false when that path is not available.
    bool drawItems(HDC dc, int width, int height, double scale, const std::vector<TextItem>& items, const void* bits);
    bool usesEmbeddedFaces() const { return fontCollection != nullptr; }

private:
    void build();
    void drawTextItem(const TextItem& item, double scale);

    IDWriteFactory* writeFactory = nullptr;
    IDWriteFontCollection* fontCollection = nullptr;
    ID2D1Factory* d2dFactory = nullptr;
    ID2D1DCRenderTarget* dcRenderTarget = nullptr;
    std::wstring familyName = L"Malgun Gothic";
    double capHeightRatio[3] = {0.7, 0.7, 0.7};
};

// Line counts with the measure the painting uses (DirectWrite, else the estimate).
class DirectWriteTextMetrics : public TextMetrics {
public:
    int countWrappedLines(std::u16string_view text, double width, double size, std::uint32_t flags,
                          double scale) const override;
};
const TextMetrics& paintTextMetrics();

// True once one embedded font was added to GDI as a private font of the process.
bool gdiFontsAdded();
// The face of GDI text and of the control fonts.
const wchar_t* gdiFaceName(std::uint32_t flags);
HFONT createSetupFont(double pixelHeight, int weight, std::uint32_t flags = 0);

// Line counts measured with the GDI font the texts are drawn with.
class GdiTextMetrics : public TextMetrics {
public:
    int countWrappedLines(std::u16string_view text, double width, double size, std::uint32_t flags,
                          double scale) const override;
};
const GdiTextMetrics& gdiTextMetrics();

void fillRoundedRect(PaintBuffer& buffer, double x, double y, double w, double h, double radius, std::uint32_t fill,
                     std::optional<std::uint32_t> border = std::nullopt, double borderWidth = 1);
void drawStatusBadge(PaintBuffer& buffer, double x, double y, double d, int kind);
// style: 0 primary, 1 secondary, 2 accent link, 3 plain link.
void drawOwnerButton(const DRAWITEMSTRUCT& item, double scale, int style, std::uint32_t background);
// The caption, border and text colours of the normal windows' frames.
void applyDarkWindowFrame(HWND window);
double windowScale(HWND window);
// The window rectangle for a client size at a DPI, keeping the window's top-left.
RECT windowRectForClient(HWND window, int clientWidth, int clientHeight, UINT dpi);

struct ConfirmationRequest {
    std::u16string title, heading, body, note, confirmCaption;
    bool cancelIsDefault = false;
    bool noticeMode = false;
    std::vector<ConfirmationItem> items;
    int selfTestMode = 0;
};
// A modal question owned by `owner`; true when the confirm button was chosen. selfTestPassed
// (when given) receives the keyboard self-test's result.
bool runConfirmation(HWND owner, const ConfirmationRequest& request, bool* selfTestPassed = nullptr);
void showNotice(HWND owner, std::u16string_view title, std::u16string_view text);

}  // namespace host::setup
