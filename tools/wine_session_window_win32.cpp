// The Wine session test's window (tools/wine_session.py): a window over the whole primary monitor
// that paints a known pattern, for the stream's picture to be held to, and records what reaches it
// (keys, characters, pointer moves and clicks, clipboard texts), for the input and clipboard
// redirections to be judged by. Deliberately independent of the product's code.
//
//     wine_session_window.exe LOG COMMANDS
//
// LOG gets one JSON object a line, flushed at once: {"event":"ready","width":W,"height":H} once
// the window shows, then "key" (vk, down), "char" (code), "move" (x, y), "button" (button, down,
// x, y), "clipboard" (each time the clipboard changes while the window listens: its text, its
// formats and, for a file group, each file's path and size as read through it) and "copied"
// (kind, text, ok). COMMANDS is read every 100 ms for new lines: "copy TEXT" puts TEXT on the
// clipboard as the window's own copy, "copy-html TEXT" the text with its HTML (bold), "copy-image"
// a 64 x 32 picture (left half red, right half blue), "copy-file PATH" the file; "front" brings
// the window to the front, "quit" ends it.
// The pattern: 4 x 2 cells of the primary monitor, left to right and top to bottom red, green,
// blue, white, yellow, magenta, cyan, black.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr COLORREF kCells[8] = {RGB(255, 0, 0),   RGB(0, 255, 0),   RGB(0, 0, 255), RGB(255, 255, 255),
                                RGB(255, 255, 0), RGB(255, 0, 255), RGB(0, 255, 255), RGB(0, 0, 0)};
constexpr UINT_PTR kCommandTimer = 1;

FILE* logFile = nullptr;
std::wstring commandsPath;
std::size_t commandsRead = 0;
bool listening = false;

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void record(const std::string& line) {
    std::fputs(line.c_str(), logFile);
    std::fputc('\n', logFile);
    std::fflush(logFile);
}

std::string point(LPARAM lParam) {
    return ",\"x\":" + std::to_string(static_cast<short>(LOWORD(lParam))) +
           ",\"y\":" + std::to_string(static_cast<short>(HIWORD(lParam)));
}

// The formats on the clipboard, by name (the standard ones by number).
std::string formatList() {
    std::string out = "[";
    for (UINT format = ::EnumClipboardFormats(0); format != 0; format = ::EnumClipboardFormats(format)) {
        wchar_t name[128];
        const int length = ::GetClipboardFormatNameW(format, name, 128);
        if (out.size() > 1) out += ',';
        out += length > 0 ? quoted(utf8(std::wstring(name, static_cast<std::size_t>(length)))) : std::to_string(format);
    }
    return out + "]";
}

void recordClipboardText(HWND window) {
    // Another process may hold the clipboard for a moment.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (::OpenClipboard(window)) {
            std::wstring text;
            if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
                if (const auto* chars = static_cast<const wchar_t*>(::GlobalLock(data))) {
                    text.assign(chars, ::wcsnlen(chars, ::GlobalSize(data) / sizeof(wchar_t)));
                    ::GlobalUnlock(data);
                }
            }
            const bool hasText = ::IsClipboardFormatAvailable(CF_UNICODETEXT) != FALSE;
            const std::string formats = formatList();
            // A file group: each file's path and, read through it, its size.
            std::string files;
            if (HANDLE drop = ::GetClipboardData(CF_HDROP)) {
                const UINT count = ::DragQueryFileW(static_cast<HDROP>(drop), 0xFFFFFFFF, nullptr, 0);
                for (UINT i = 0; i < count; ++i) {
                    wchar_t path[MAX_PATH];
                    if (::DragQueryFileW(static_cast<HDROP>(drop), i, path, MAX_PATH) == 0) continue;
                    std::ifstream in(std::filesystem::path(path), std::ios::binary | std::ios::ate);
                    files += std::string(files.empty() ? "" : ",") + "{\"path\":" + quoted(utf8(path)) +
                             ",\"size\":" + std::to_string(in ? static_cast<long long>(in.tellg()) : -1) + "}";
                }
            }
            ::CloseClipboard();
            record("{\"event\":\"clipboard\"" + (hasText ? ",\"text\":" + quoted(utf8(text)) : std::string()) +
                   ",\"formats\":" + formats + (files.empty() ? std::string() : ",\"files\":[" + files + "]") + "}");
            return;
        }
        ::Sleep(50);
    }
    record("{\"event\":\"clipboard\",\"error\":" + std::to_string(::GetLastError()) + "}");
}

// One block of a clipboard format's bytes.
struct Block {
    UINT format;
    std::string bytes;
};

bool putOnClipboard(HWND window, const std::vector<Block>& blocks) {
    if (!::OpenClipboard(window)) return false;
    bool ok = ::EmptyClipboard() != FALSE;
    for (const Block& block : blocks) {
        HGLOBAL memory = ok ? ::GlobalAlloc(GMEM_MOVEABLE, block.bytes.size()) : nullptr;
        if (memory == nullptr) {
            ok = false;
            break;
        }
        std::copy(block.bytes.begin(), block.bytes.end(), static_cast<char*>(::GlobalLock(memory)));
        ::GlobalUnlock(memory);
        if (::SetClipboardData(block.format, memory) == nullptr) {
            ::GlobalFree(memory);
            ok = false;
        }
    }
    ::CloseClipboard();
    return ok;
}

Block unicodeText(const std::wstring& text) {
    return {CF_UNICODETEXT, std::string(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(wchar_t))};
}

// CF_HTML: the header's offsets, then the fragment in a document.
Block html(const std::string& fragment) {
    const std::string head = "<html><body><!--StartFragment-->";
    const std::string tail = "<!--EndFragment--></body></html>";
    char header[200];
    const char* format = "Version:0.9\r\nStartHTML:%010zu\r\nEndHTML:%010zu\r\nStartFragment:%010zu\r\nEndFragment:%010zu\r\n";
    const std::size_t headerSize = static_cast<std::size_t>(std::snprintf(header, sizeof header, format, 0u, 0u, 0u, 0u));
    std::snprintf(header, sizeof header, format, headerSize, headerSize + head.size() + fragment.size() + tail.size(),
                  headerSize + head.size(), headerSize + head.size() + fragment.size());
    return {::RegisterClipboardFormatW(L"HTML Format"), std::string(header) + head + fragment + tail + '\0'};
}

// A 64 x 32 bottom-up 24-bit picture: the left half red, the right half blue.
Block picture() {
    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = 64;
    info.biHeight = 32;
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    std::string bytes(reinterpret_cast<const char*>(&info), sizeof info);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) bytes += x < 32 ? std::string("\x00\x00\xff", 3) : std::string("\xff\x00\x00", 3);
    }
    return {CF_DIB, bytes};
}

// CF_HDROP of one file.
Block fileDrop(const std::wstring& path) {
    DROPFILES drop{};
    drop.pFiles = sizeof drop;
    drop.fWide = TRUE;
    std::string bytes(reinterpret_cast<const char*>(&drop), sizeof drop);
    const std::wstring list = path + L'\0' + L'\0';
    bytes.append(reinterpret_cast<const char*>(list.data()), list.size() * sizeof(wchar_t));
    return {CF_HDROP, bytes};
}

void runCommands(HWND window) {
    std::ifstream in(std::filesystem::path(commandsPath), std::ios::binary);
    std::string line;
    std::size_t index = 0;
    while (std::getline(in, line)) {
        // A line without its line feed yet is read again next time.
        if (in.eof()) break;
        if (index++ < commandsRead) continue;
        ++commandsRead;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string text = space == std::string::npos ? std::string() : line.substr(space + 1);
        std::vector<Block> blocks;
        if (verb == "copy") {
            blocks = {unicodeText(wide(text))};
        } else if (verb == "copy-html") {
            blocks = {unicodeText(wide(text)), html("<b>" + text + "</b>")};
        } else if (verb == "copy-image") {
            blocks = {picture()};
        } else if (verb == "copy-file") {
            blocks = {fileDrop(wide(text))};
        }
        if (!blocks.empty()) {
            const bool ok = putOnClipboard(window, blocks);
            record("{\"event\":\"copied\",\"kind\":" + quoted(verb) + ",\"text\":" + quoted(text) +
                   ",\"ok\":" + (ok ? "true" : "false") + "}");
        } else if (line == "front") {
            ::SetForegroundWindow(window);
            ::SetFocus(window);
        } else if (line == "quit") {
            ::DestroyWindow(window);
        }
    }
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = ::BeginPaint(window, &paint);
            RECT client;
            ::GetClientRect(window, &client);
            for (int i = 0; i < 8; ++i) {
                const RECT cell{client.right * (i % 4) / 4, client.bottom * (i / 4) / 2,
                                client.right * (i % 4 + 1) / 4, client.bottom * (i / 4 + 1) / 2};
                HBRUSH brush = ::CreateSolidBrush(kCells[i]);
                ::FillRect(dc, &cell, brush);
                ::DeleteObject(brush);
            }
            ::EndPaint(window, &paint);
            return 0;
        }
        case WM_KEYDOWN:
        case WM_KEYUP:
        case WM_SYSKEYDOWN:
        case WM_SYSKEYUP: {
            const bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
            record("{\"event\":\"key\",\"vk\":" + std::to_string(wParam) + ",\"down\":" + (down ? "true" : "false") + "}");
            break;
        }
        case WM_CHAR:
            record("{\"event\":\"char\",\"code\":" + std::to_string(wParam) + "}");
            return 0;
        case WM_MOUSEMOVE:
            record("{\"event\":\"move\"" + point(lParam) + "}");
            return 0;
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP: {
            const bool left = message == WM_LBUTTONDOWN || message == WM_LBUTTONUP;
            const bool down = message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN;
            record(std::string("{\"event\":\"button\",\"button\":") + (left ? "\"left\"" : "\"right\"") +
                   ",\"down\":" + (down ? "true" : "false") + point(lParam) + "}");
            return 0;
        }
        case WM_CLIPBOARDUPDATE:
            recordClipboardText(window);
            return 0;
        case WM_TIMER:
            if (wParam == kCommandTimer) runCommands(window);
            return 0;
        case WM_DESTROY:
            if (listening) ::RemoveClipboardFormatListener(window);
            ::PostQuitMessage(0);
            return 0;
        default:
            break;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fputs("usage: wine_session_window LOG COMMANDS\n", stderr);
        return 2;
    }
    logFile = ::_wfopen(argv[1], L"ab");
    if (logFile == nullptr) return 3;
    commandsPath = argv[2];
    WNDCLASSW cls{};
    cls.lpfnWndProc = windowProc;
    cls.hInstance = ::GetModuleHandleW(nullptr);
    cls.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    cls.lpszClassName = L"ZorvaneWineSessionWindow";
    ::RegisterClassW(&cls);
    const int width = ::GetSystemMetrics(SM_CXSCREEN);
    const int height = ::GetSystemMetrics(SM_CYSCREEN);
    HWND window = ::CreateWindowExW(WS_EX_TOPMOST, cls.lpszClassName, L"Zorvane Wine session", WS_POPUP | WS_VISIBLE,
                                    0, 0, width, height, nullptr, nullptr, cls.hInstance, nullptr);
    if (window == nullptr) return 4;
    listening = ::AddClipboardFormatListener(window) != FALSE;
    ::SetForegroundWindow(window);
    ::SetFocus(window);
    ::UpdateWindow(window);
    ::SetTimer(window, kCommandTimer, 100, nullptr);
    record("{\"event\":\"ready\",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
           ",\"clipboardListener\":" + (listening ? "true" : "false") + "}");
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    std::fclose(logFile);
    return 0;
}
