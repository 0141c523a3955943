#include "setup/ui/win32/setup_paint_win32.h"

#include <windows.h>
// GDI+'s headers use min and max, which NOMINMAX keeps out of the Windows headers, and the COM
// property types that WIN32_LEAN_AND_MEAN leaves out.
#include <objidl.h>
#include <algorithm>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>
#include <d2d1.h>
#include <dwrite_3.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace host::setup {
namespace {

Gdiplus::Color colour(std::uint32_t hex) {
    return Gdiplus::Color(255, static_cast<BYTE>((hex >> 16) & 0xFF), static_cast<BYTE>((hex >> 8) & 0xFF),
                          static_cast<BYTE>(hex & 0xFF));
}

float px(double value, double scale) { return static_cast<float>(value * scale); }

void roundedPath(Gdiplus::GraphicsPath& path, float x, float y, float w, float h, float d) {
    path.AddArc(x, y, d, d, 180, 90);
    path.AddArc(x + w - d, y, d, d, 270, 90);
    path.AddArc(x + w - d, y + h - d, d, d, 0, 90);
    path.AddArc(x, y + h - d, d, d, 90, 90);
    path.CloseFigure();
}

}  // namespace

PaintBuffer::PaintBuffer(HDC target, int width, int height, double scale, std::uint32_t background)
    : width_(std::max(width, 1)), height_(std::max(height, 1)), scale_(scale) {
    dc_ = ::CreateCompatibleDC(target);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width_;
    info.bmiHeader.biHeight = -height_;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    bitmap_ = ::CreateDIBSection(target, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
    previous_ = ::SelectObject(dc_, bitmap_);
    graphics_ = std::make_unique<Gdiplus::Graphics>(dc_);
    graphics_->SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    graphics_->Clear(colour(background));
}

PaintBuffer::~PaintBuffer() {
    graphics_.reset();
    ::SelectObject(dc_, previous_);
    ::DeleteObject(bitmap_);
    ::DeleteDC(dc_);
}

void PaintBuffer::queueText(std::u16string text, double x, double y, double width, double height, double size,
                            std::uint32_t colour, std::uint32_t flags, double lineHeight) {
    items_.push_back({std::move(text), x, y, width, height, size, lineHeight, rgb(colour), flags});
}

void PaintBuffer::flushText() {
    graphics_->Flush(Gdiplus::FlushIntentionSync);
    if (items_.empty()) return;
    if (FontSystem::instance().drawItems(dc_, width_, height_, scale_, items_, bits_)) {
        items_.clear();
        return;
    }
    for (const TextItem& item : items_) {
        HFONT font = createSetupFont(item.size * scale_, textWeight(item.flags), item.flags);
        HGDIOBJ old = ::SelectObject(dc_, font);
        ::SetBkMode(dc_, TRANSPARENT);
        ::SetTextColor(dc_, item.colour);
        RECT box{static_cast<LONG>(item.x * scale_), static_cast<LONG>(item.y * scale_),
                 static_cast<LONG>((item.x + item.width) * scale_), static_cast<LONG>((item.y + item.height) * scale_)};
        UINT format = 0;
        if (item.flags & TextCenter) {
            format |= DT_CENTER;
        } else if (item.flags & TextRight) {
            format |= DT_RIGHT;
        }
        if (item.flags & TextSingleLine) {
            format |= DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX;
            if (item.flags & TextVerticalCenter) format |= DT_VCENTER;
        } else {
            format |= DT_WORDBREAK | DT_END_ELLIPSIS | DT_NOPREFIX;
        }
        std::u16string text = item.text;
        ::DrawTextW(dc_, reinterpret_cast<LPWSTR>(text.data()), static_cast<int>(text.size()), &box, format);
        ::SelectObject(dc_, old);
        ::DeleteObject(font);
    }
    items_.clear();
}

void PaintBuffer::blit(HDC target, int x, int y) { ::BitBlt(target, x, y, width_, height_, dc_, 0, 0, SRCCOPY); }

bool gdiFontsAdded() {
    // The embedded faces become private fonts of this process once, for its whole life.
    static const bool added = [] {
        bool any = false;
        for (int id = 201; id <= 203; ++id) {
            HRSRC resource = ::FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10));
            if (resource == nullptr) continue;
            HGLOBAL loaded = ::LoadResource(nullptr, resource);
            void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
            const DWORD size = ::SizeofResource(nullptr, resource);
            if (bytes == nullptr || size == 0) continue;
            DWORD count = 0;
            if (::AddFontMemResourceEx(bytes, size, nullptr, &count) != nullptr && count > 0) any = true;
        }
        return any;
    }();
    return added;
}

const wchar_t* gdiFaceName(std::uint32_t flags) {
    if (flags & TextMonospace) return L"Consolas";
    return gdiFontsAdded() ? L"Pretendard" : L"Malgun Gothic";
}

HFONT createSetupFont(double pixelHeight, int weight, std::uint32_t flags) {
    return ::CreateFontW(-static_cast<int>(std::lround(pixelHeight)), 0, 0, 0, weight, FALSE, FALSE, FALSE,
                         DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                         DEFAULT_PITCH | FF_DONTCARE, gdiFaceName(flags));
}

int GdiTextMetrics::countWrappedLines(std::u16string_view text, double width, double size, std::uint32_t flags,
                                      double scale) const {
    if (text.empty()) return 0;
    HDC dc = ::CreateCompatibleDC(nullptr);
    HFONT font = createSetupFont(size * scale, textWeight(flags), flags);
    HGDIOBJ old = ::SelectObject(dc, font);
    const auto measure = [dc](std::u16string_view piece) {
        SIZE extent{};
        ::GetTextExtentPoint32W(dc, reinterpret_cast<LPCWSTR>(piece.data()), static_cast<int>(piece.size()), &extent);
        return static_cast<double>(extent.cx);
    };
    const int lines = static_cast<int>(wrapLines(text, width * scale, measure).size());
    ::SelectObject(dc, old);
    ::DeleteObject(font);
    ::DeleteDC(dc);
    return lines;
}

const GdiTextMetrics& gdiTextMetrics() {
    static const GdiTextMetrics metrics;
    return metrics;
}

void fillRoundedRect(PaintBuffer& buffer, double x, double y, double w, double h, double radius, std::uint32_t fill,
                     std::optional<std::uint32_t> border, double borderWidth) {
    const double s = buffer.scale();
    const double d = std::min({w, h, 2 * radius});
    if (w <= 0 || h <= 0) return;
    Gdiplus::GraphicsPath path;
    if (d > 0) {
        roundedPath(path, px(x, s), px(y, s), px(w, s), px(h, s), px(d, s));
    } else {
        path.AddRectangle(Gdiplus::RectF(px(x, s), px(y, s), px(w, s), px(h, s)));
    }
    Gdiplus::SolidBrush brush(colour(fill));
    buffer.graphics().FillPath(&brush, &path);
    if (border) {
        Gdiplus::Pen pen(colour(*border), px(borderWidth, s));
        buffer.graphics().DrawPath(&pen, &path);
    }
}

void drawStatusBadge(PaintBuffer& buffer, double x, double y, double d, int kind) {
    const double s = buffer.scale();
    const std::uint32_t fill = kind == 0 ? 0x62E3A9 : kind == 2 ? 0xFF8A7A : 0xF5A623;
    Gdiplus::SolidBrush brush(colour(fill));
    buffer.graphics().FillEllipse(&brush, px(x, s), px(y, s), px(d, s), px(d, s));
    const double g = d / 24;
    const double cx = x + d / 2;
    const double cy = y + d / 2;
    Gdiplus::Pen pen(colour(0x0E1418), px(2.4 * g, s));
    pen.SetStartCap(Gdiplus::LineCapRound);
    pen.SetEndCap(Gdiplus::LineCapRound);
    pen.SetLineJoin(Gdiplus::LineJoinRound);
    if (kind == 0) {
        const Gdiplus::PointF points[] = {{px(cx - 5.2 * g, s), px(cy + 0.2 * g, s)},
                                          {px(cx - 1.6 * g, s), px(cy + 3.8 * g, s)},
                                          {px(cx + 5.4 * g, s), px(cy - 3.8 * g, s)}};
        buffer.graphics().DrawLines(&pen, points, 3);
    } else if (kind == 1 || kind == 2) {
        buffer.graphics().DrawLine(&pen, px(cx, s), px(cy - 5 * g, s), px(cx, s), px(cy + 1.2 * g, s));
        Gdiplus::SolidBrush dot(colour(0x0E1418));
        buffer.graphics().FillEllipse(&dot, px(cx - 1.5 * g, s), px(cy + 4.6 * g - 1.5 * g, s), px(3 * g, s),
                                      px(3 * g, s));
    } else {
        buffer.queueText(u"?", x, y, d, d, 0.6 * d, 0x0E1418, TextBold | TextCenter | TextVerticalCenter | TextSingleLine);
    }
}

void drawOwnerButton(const DRAWITEMSTRUCT& item, double scale, int style, std::uint32_t background) {
    const int width = item.rcItem.right - item.rcItem.left;
    const int height = item.rcItem.bottom - item.rcItem.top;
    PaintBuffer buffer(item.hDC, width, height, scale, background);
    wchar_t captionBuffer[101] = {};
    ::GetWindowTextW(item.hwndItem, captionBuffer, 101);
    const std::u16string caption(reinterpret_cast<const char16_t*>(captionBuffer));
    const double w = width / scale;
    const double h = height / scale;
    const bool disabled = item.itemState & ODS_DISABLED;
    const bool pressed = item.itemState & ODS_SELECTED;
    const bool link = style >= 2;
    if (link) {
        std::uint32_t text = disabled ? 0x5E6A73 : style == 2 ? (pressed ? 0xDD8F19 : 0xF5A623)
                                                              : (pressed ? 0xE9F1F3 : 0x8FA1A9);
        const std::uint32_t flags = style == 3 ? (TextSemibold | TextVerticalCenter | TextSingleLine)
                                               : (TextSemibold | TextRight | TextVerticalCenter | TextSingleLine);
        buffer.queueText(caption, style == 3 ? 4 : 0, 0, style == 3 ? w - 4 : w - 6, h, 12, text, flags);
    } else {
        const bool primary = style == 0;
        std::uint32_t fill, border;
        if (disabled) {
            fill = primary ? 0x1F2B32 : 0x141C21;
            border = 0x1F2B32;
        } else if (pressed) {
            fill = primary ? 0xDD8F19 : 0x1E2A31;
            border = primary ? 0xDD8F19 : 0x1F2B32;
        } else {
            fill = primary ? 0xF5A623 : 0x141C21;
            border = primary ? 0xF5A623 : 0x1F2B32;
        }
        fillRoundedRect(buffer, 0.5, 0.5, w - 1, h - 1, 10, fill, border, 1);
        const std::uint32_t text = disabled ? 0x5E6A73 : primary ? 0x1E1503 : 0xE9F1F3;
        buffer.queueText(caption, 0, 0, w, h, 13, text, TextSemibold | TextCenter | TextVerticalCenter | TextSingleLine);
    }
    if ((item.itemState & ODS_FOCUS) && !(item.itemState & ODS_NOFOCUSRECT)) {
        const double f = link ? 1.5 : 2.5;
        const double r = link ? 6 : 8;
        Gdiplus::GraphicsPath path;
        roundedPath(path, px(f, scale), px(f, scale), px(w - 2 * f, scale), px(h - 2 * f, scale),
                    px(std::min({w - 2 * f, h - 2 * f, 2 * r}), scale));
        Gdiplus::Pen pen(colour(style == 0 ? 0xFFD24A : 0x8FA1A9), px(1.5, scale));
        buffer.graphics().DrawPath(&pen, &path);
    }
    buffer.flushText();
    buffer.blit(item.hDC, item.rcItem.left, item.rcItem.top);
}

void applyDarkWindowFrame(HWND window) {
    HMODULE dwm = ::LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dwm == nullptr) return;
    using SetAttribute = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
    const auto set = reinterpret_cast<SetAttribute>(reinterpret_cast<void*>(::GetProcAddress(dwm, "DwmSetWindowAttribute")));
    if (set != nullptr) {
        const DWORD values[][2] = {{20, 1}, {35, rgb(0x0E1418)}, {36, rgb(0x8FA1A9)}, {34, rgb(0x1F2B32)}};
        for (const auto& value : values) set(window, value[0], &value[1], sizeof(DWORD));
    }
    ::FreeLibrary(dwm);
}

double windowScale(HWND window) {
    const UINT dpi = ::GetDpiForWindow(window);
    return dpi == 0 ? 1.0 : dpi / 96.0;
}

RECT windowRectForClient(HWND window, int clientWidth, int clientHeight, UINT dpi) {
    RECT current{};
    ::GetWindowRect(window, &current);
    RECT rect{0, 0, clientWidth, clientHeight};
    ::AdjustWindowRectExForDpi(&rect, static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_STYLE)), FALSE,
                               static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_EXSTYLE)), dpi);
    return {current.left, current.top, current.left + rect.right - rect.left, current.top + rect.bottom - rect.top};
}

// DirectWrite and Direct2D.
namespace {

template <typename T>
void release(T*& object) {
    if (object != nullptr) object->Release();
    object = nullptr;
}

DWRITE_FONT_WEIGHT dwriteWeight(std::uint32_t flags) { return static_cast<DWRITE_FONT_WEIGHT>(textWeight(flags)); }

// Adds the embedded faces to a font set; false when any of the three is missing or refused.
bool addEmbeddedFonts(IDWriteFactory5* factory, IDWriteInMemoryFontFileLoader* loader, IDWriteFontSetBuilder1* builder) {
    bool all = true;
    for (int id = 201; id <= 203; ++id) {
        HRSRC resource = ::FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10));
        HGLOBAL loaded = resource != nullptr ? ::LoadResource(nullptr, resource) : nullptr;
        const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
        const DWORD size = resource != nullptr ? ::SizeofResource(nullptr, resource) : 0;
        if (bytes == nullptr || size == 0) {
            all = false;
            continue;
        }
        IDWriteFontFile* file = nullptr;
        if (FAILED(loader->CreateInMemoryFontFileReference(factory, bytes, size, nullptr, &file)) ||
            FAILED(builder->AddFontFile(file))) {
            all = false;
        }
        release(file);
    }
    return all;
}

}  // namespace

FontSystem& FontSystem::instance() {
    static FontSystem system;
    static std::once_flag built;
    std::call_once(built, [] { system.build(); });
    return system;
}

void FontSystem::build() {
    if (FAILED(::DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                                     reinterpret_cast<IUnknown**>(&writeFactory)))) {
        writeFactory = nullptr;
    }
    if (FAILED(::D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, __uuidof(ID2D1Factory), nullptr,
                                   reinterpret_cast<void**>(&d2dFactory)))) {
        d2dFactory = nullptr;
    }
    IDWriteFactory5* factory5 = nullptr;
    if (writeFactory != nullptr &&
        SUCCEEDED(writeFactory->QueryInterface(__uuidof(IDWriteFactory5), reinterpret_cast<void**>(&factory5)))) {
        IDWriteInMemoryFontFileLoader* loader = nullptr;
        IDWriteFontSetBuilder1* builder = nullptr;
        if (SUCCEEDED(factory5->CreateInMemoryFontFileLoader(&loader)) &&
            SUCCEEDED(factory5->RegisterFontFileLoader(loader)) && SUCCEEDED(factory5->CreateFontSetBuilder(&builder)) &&
            addEmbeddedFonts(factory5, loader, builder)) {
            IDWriteFontSet* set = nullptr;
            IDWriteFontCollection1* collection = nullptr;
            if (SUCCEEDED(builder->CreateFontSet(&set)) &&
                SUCCEEDED(factory5->CreateFontCollectionFromFontSet(set, &collection))) {
                UINT32 index = 0;
                BOOL exists = FALSE;
                if (SUCCEEDED(collection->FindFamilyName(L"Pretendard", &index, &exists)) && exists) {
                    fontCollection = collection;
                    collection = nullptr;
                    familyName = L"Pretendard";
                }
            }
            release(collection);
            release(set);
        }
        // The loader stays registered: the collection's files are read through it.
        release(builder);
        release(loader);
        release(factory5);
    }
    IDWriteFontCollection* collection = fontCollection;
    if (collection == nullptr && writeFactory != nullptr &&
        FAILED(writeFactory->GetSystemFontCollection(&collection, FALSE))) {
        collection = nullptr;
    }
    if (collection != nullptr) {
        UINT32 index = 0;
        BOOL exists = FALSE;
        IDWriteFontFamily* family = nullptr;
        if (SUCCEEDED(collection->FindFamilyName(familyName.c_str(), &index, &exists)) && exists &&
            SUCCEEDED(collection->GetFontFamily(index, &family))) {
            const DWRITE_FONT_WEIGHT weights[] = {DWRITE_FONT_WEIGHT_NORMAL, DWRITE_FONT_WEIGHT_SEMI_BOLD,
                                                  DWRITE_FONT_WEIGHT_BOLD};
            for (int i = 0; i < 3; ++i) {
                IDWriteFont* font = nullptr;
                if (SUCCEEDED(family->GetFirstMatchingFont(weights[i], DWRITE_FONT_STRETCH_NORMAL,
                                                           DWRITE_FONT_STYLE_NORMAL, &font))) {
                    DWRITE_FONT_METRICS metrics{};
                    font->GetMetrics(&metrics);
                    if (metrics.designUnitsPerEm != 0 && metrics.capHeight != 0) {
                        capHeightRatio[i] = static_cast<double>(metrics.capHeight) / metrics.designUnitsPerEm;
                    }
                }
                release(font);
            }
        }
        release(family);
        if (collection != fontCollection) release(collection);
    }
}

IDWriteTextFormat* FontSystem::createTextFormat(double pixelSize, std::uint32_t flags) {
    if (writeFactory == nullptr || pixelSize <= 0) return nullptr;
    const bool mono = flags & TextMonospace;
    IDWriteTextFormat* format = nullptr;
    if (FAILED(writeFactory->CreateTextFormat(mono ? L"Consolas" : familyName.c_str(), mono ? nullptr : fontCollection,
                                              dwriteWeight(flags), DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL,
                                              static_cast<FLOAT>(pixelSize), L"ko-kr", &format))) {
        return nullptr;
    }
    format->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
    IDWriteInlineObject* sign = nullptr;
    if (SUCCEEDED(writeFactory->CreateEllipsisTrimmingSign(format, &sign))) {
        const DWRITE_TRIMMING trimming{DWRITE_TRIMMING_GRANULARITY_CHARACTER, 0, 0};
        format->SetTrimming(&trimming, sign);
        release(sign);
    }
    return format;
}

double FontSystem::measureTextWidth(IDWriteTextFormat* format, std::u16string_view text) {
    if (format == nullptr || writeFactory == nullptr) return 0;
    IDWriteTextLayout* layout = nullptr;
    if (FAILED(writeFactory->CreateTextLayout(reinterpret_cast<const WCHAR*>(text.data()), static_cast<UINT32>(text.size()),
                                              format, 1000000.0f, 10000.0f, &layout))) {
        return 0;
    }
    DWRITE_TEXT_METRICS metrics{};
    layout->GetMetrics(&metrics);
    release(layout);
    return metrics.widthIncludingTrailingWhitespace;
}

std::vector<std::u16string> FontSystem::wrapLinesDirectWrite(std::u16string_view text, double maxWidth,
                                                             IDWriteTextFormat* format) {
    return wrapLines(text, maxWidth, [this, format](std::u16string_view piece) { return measureTextWidth(format, piece); });
}

int DirectWriteTextMetrics::countWrappedLines(std::u16string_view text, double width, double size, std::uint32_t flags,
                                              double scale) const {
    if (text.empty()) return 0;
    FontSystem& fonts = FontSystem::instance();
    IDWriteTextFormat* format = fonts.createTextFormat(size * scale, flags);
    if (format == nullptr) return static_cast<int>(wrapLinesEstimated(text, width * scale, size * scale).size());
    const int lines = static_cast<int>(fonts.wrapLinesDirectWrite(text, width * scale, format).size());
    format->Release();
    return lines;
}

const TextMetrics& paintTextMetrics() {
    static const DirectWriteTextMetrics metrics;
    return metrics;
}

bool FontSystem::drawItems(HDC dc, int width, int height, double scale, const std::vector<TextItem>& items,
                           const void* bits) {
    if (dcRenderTarget == nullptr && d2dFactory != nullptr) {
        const D2D1_RENDER_TARGET_PROPERTIES properties = D2D1::RenderTargetProperties(
            D2D1_RENDER_TARGET_TYPE_SOFTWARE, D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_IGNORE), 96,
            96);
        if (FAILED(d2dFactory->CreateDCRenderTarget(&properties, &dcRenderTarget))) dcRenderTarget = nullptr;
    }
    if (dcRenderTarget == nullptr || writeFactory == nullptr) return false;
    const RECT bounds{0, 0, width, height};
    if (FAILED(dcRenderTarget->BindDC(dc, &bounds))) return false;
    dcRenderTarget->BeginDraw();
    dcRenderTarget->SetTransform(D2D1::Matrix3x2F::Identity());
    // A DC render target may start from a blank surface instead of the DC's pixels (Wine's does):
    // the shapes already in the buffer go in first, so the text lands on them either way.
    if (bits != nullptr) {
        ID2D1Bitmap* bitmap = nullptr;
        const D2D1_BITMAP_PROPERTIES properties =
            D2D1::BitmapProperties(D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_IGNORE), 96, 96);
        if (SUCCEEDED(dcRenderTarget->CreateBitmap(D2D1::SizeU(static_cast<UINT32>(width), static_cast<UINT32>(height)),
                                                   bits, static_cast<UINT32>(width) * 4, &properties, &bitmap))) {
            dcRenderTarget->DrawBitmap(bitmap, D2D1::RectF(0, 0, static_cast<FLOAT>(width), static_cast<FLOAT>(height)),
                                       1.0f, D2D1_BITMAP_INTERPOLATION_MODE_NEAREST_NEIGHBOR, nullptr);
        }
        release(bitmap);
    }
    dcRenderTarget->SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE);
    for (const TextItem& item : items) drawTextItem(item, scale);
    if (dcRenderTarget->EndDraw() == static_cast<HRESULT>(D2DERR_RECREATE_TARGET)) release(dcRenderTarget);
    return true;
}

void FontSystem::drawTextItem(const TextItem& item, double s) {
    const double p = item.size * s;
    IDWriteTextFormat* format = createTextFormat(p, item.flags);
    if (format == nullptr) return;
    const double w = item.width * s;
    const double h = item.height * s;
    const bool single = item.flags & TextSingleLine;
    double l = p * 1.5;
    if (item.lineHeight > 0) {
        l = item.lineHeight * s;
    } else if (single && (item.flags & TextVerticalCenter)) {
        l = h;
    } else if (single) {
        l = p * 1.45;
    }
    std::vector<std::u16string> lines = single ? std::vector<std::u16string>{item.text} : wrapLinesDirectWrite(item.text, w, format);
    const std::size_t limit = single ? 1 : static_cast<std::size_t>(std::max(1.0, std::trunc((h + 0.5) / l)));
    bool truncated = false;
    if (lines.size() > limit) {
        lines.resize(limit);
        truncated = true;
    }
    double top = item.y * s;
    if (item.flags & TextVerticalCenter) top += (h - static_cast<double>(lines.size()) * l) * 0.5;
    const int weightIndex = (item.flags & TextMonospace) ? 0 : (item.flags & TextBold) ? 2 : (item.flags & TextSemibold) ? 1 : 0;
    const double baseline = p * capHeightRatio[weightIndex] * 0.5 + l * 0.5;
    ID2D1SolidColorBrush* brush = nullptr;
    const D2D1_COLOR_F colour{GetRValue(item.colour) / 255.0f, GetGValue(item.colour) / 255.0f,
                              GetBValue(item.colour) / 255.0f, 1.0f};
    if (FAILED(dcRenderTarget->CreateSolidColorBrush(colour, &brush))) {
        format->Release();
        return;
    }
    for (std::size_t j = 0; j < lines.size(); ++j) {
        std::u16string text = lines[j];
        if (truncated && j + 1 == lines.size()) text += u'\u2026';
        IDWriteTextLayout* layout = nullptr;
        if (FAILED(writeFactory->CreateTextLayout(reinterpret_cast<const WCHAR*>(text.c_str()),
                                                  static_cast<UINT32>(text.size()), format,
                                                  static_cast<FLOAT>(std::max(w, 1.0)), static_cast<FLOAT>(l), &layout))) {
            continue;
        }
        layout->SetTextAlignment((item.flags & TextCenter)  ? DWRITE_TEXT_ALIGNMENT_CENTER
                                 : (item.flags & TextRight) ? DWRITE_TEXT_ALIGNMENT_TRAILING
                                                            : DWRITE_TEXT_ALIGNMENT_LEADING);
        layout->SetLineSpacing(DWRITE_LINE_SPACING_METHOD_UNIFORM, static_cast<FLOAT>(l), static_cast<FLOAT>(baseline));
        dcRenderTarget->DrawTextLayout(D2D1::Point2F(static_cast<FLOAT>(item.x * s), static_cast<FLOAT>(top + j * l)),
                                       layout, brush);
        release(layout);
    }
    release(brush);
    format->Release();
}

}  // namespace host::setup
