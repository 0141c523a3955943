// The Win32 clipboard, shell drop lists and item-id lists behind the clipboard table.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "clipboard/model/system/clipboard_system.h"
#include "foundation/text/win32/wide_text.h"

namespace host::clipboard {
namespace {

HWND hwnd(WindowHandle w) { return reinterpret_cast<HWND>(w); }
WindowHandle handleOf(HWND w) { return reinterpret_cast<WindowHandle>(w); }

// DragQueryFileW needs the list in global memory: the count query (which opens every use of a
// list) copies the block, and the name queries on the same block reuse the copy. One copy for the
// process, used under its lock, not one per thread: in the Windows build the runtime frees a
// thread's storage before it destroys what that storage holds, so a reader thread freed a handle
// read from freed memory as it ended. A copy is freed when the next block replaces it; the last
// one goes with the process.
struct DropCopy {
    HGLOBAL block = nullptr;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};
static_assert(std::is_trivially_destructible_v<DropCopy>);

std::mutex& dropCopyLock() {
    static std::mutex lock;
    return lock;
}

// Called with dropCopyLock() held, which the caller keeps while it uses the handle.
HDROP dropHandle(std::span<const std::uint8_t> bytes, bool refresh) {
    static DropCopy copy;
    if (!refresh && copy.block != nullptr && copy.data == bytes.data() && copy.size == bytes.size())
        return static_cast<HDROP>(copy.block);
    if (copy.block != nullptr) GlobalFree(copy.block);
    copy.block = GlobalAlloc(GMEM_MOVEABLE, std::max<std::size_t>(bytes.size(), 1));
    copy.data = bytes.data();
    copy.size = bytes.size();
    if (copy.block == nullptr) return nullptr;
    void* p = GlobalLock(copy.block);
    if (p == nullptr) {
        GlobalFree(copy.block);
        copy.block = nullptr;
        return nullptr;
    }
    std::memcpy(p, bytes.data(), bytes.size());
    GlobalUnlock(copy.block);
    return static_cast<HDROP>(copy.block);
}

// SetClipboardData with a movable block of `size` bytes that `fill` writes while it is locked; 0
// or the error. A block the clipboard did not take is freed, also when `fill` throws.
std::uint32_t setFilledBlock(std::uint32_t format, std::size_t size, const std::function<void(std::uint8_t*)>& fill) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, std::max<std::size_t>(size, 1));
    if (block == nullptr) return static_cast<std::uint32_t>(GetLastError());
    void* p = GlobalLock(block);
    if (p == nullptr) {
        const DWORD error = GetLastError();
        GlobalFree(block);
        return error;
    }
    try {
        fill(static_cast<std::uint8_t*>(p));
    } catch (...) {
        GlobalUnlock(block);
        GlobalFree(block);
        throw;
    }
    GlobalUnlock(block);
    if (SetClipboardData(format, block) == nullptr) {
        const DWORD error = GetLastError();
        GlobalFree(block);
        return error;
    }
    return 0;
}

}  // namespace

ClipboardSystemAccess windowsClipboardSystem() {
    ClipboardSystemAccess a;
    a.open = [](WindowHandle owner) -> std::uint32_t {
        return OpenClipboard(hwnd(owner)) ? 0 : static_cast<std::uint32_t>(GetLastError());
    };
    a.close = [] { return CloseClipboard() != 0; };
    a.empty = []() -> std::uint32_t { return EmptyClipboard() ? 0 : static_cast<std::uint32_t>(GetLastError()); };
    a.setData = [](std::uint32_t format, std::span<const std::uint8_t> bytes) -> std::uint32_t {
        return setFilledBlock(format, bytes.size(), [&](std::uint8_t* p) {
            if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
        });
    };
    a.setDataFilled = setFilledBlock;
    a.isFormatAvailable = [](std::uint32_t format) { return IsClipboardFormatAvailable(format) != 0; };
    a.registerFormat = [](std::u16string_view name) -> std::uint32_t {
        const std::u16string text(name);
        return RegisterClipboardFormatW(host::asWide(text));
    };
    a.dataSize = [](std::uint32_t format) -> std::optional<std::uint64_t> {
        HANDLE data = GetClipboardData(format);
        if (data == nullptr) return std::nullopt;
        return GlobalSize(data);
    };
    a.readData = [](std::uint32_t format, std::vector<std::uint8_t>& bytes) {
        HANDLE data = GetClipboardData(format);
        if (data == nullptr) return false;
        const SIZE_T size = GlobalSize(data);
        const void* p = GlobalLock(data);
        if (p == nullptr) return false;
        bytes.assign(static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + size);
        GlobalUnlock(data);
        return true;
    };
    a.readDataWith = [](std::uint32_t format, const std::function<void(std::span<const std::uint8_t>)>& visit) {
        HANDLE data = GetClipboardData(format);
        if (data == nullptr) return false;
        const SIZE_T size = GlobalSize(data);
        const void* p = GlobalLock(data);
        if (p == nullptr) return false;
        try {
            visit(std::span(static_cast<const std::uint8_t*>(p), size));
        } catch (...) {
            GlobalUnlock(data);
            throw;
        }
        GlobalUnlock(data);
        return true;
    };
    a.sequenceNumber = []() -> std::uint32_t { return GetClipboardSequenceNumber(); };
    a.owner = [] { return handleOf(GetClipboardOwner()); };
    a.openWindow = [] { return handleOf(GetOpenClipboardWindow()); };
    a.addListener = [](WindowHandle window) { return AddClipboardFormatListener(hwnd(window)) != 0; };
    a.removeListener = [](WindowHandle window) { return RemoveClipboardFormatListener(hwnd(window)) != 0; };
    a.isWindow = [](WindowHandle window) { return IsWindow(hwnd(window)) != 0; };
    a.windowProcess = [](WindowHandle window) -> std::uint32_t {
        DWORD process = 0;
        GetWindowThreadProcessId(hwnd(window), &process);
        return process;
    };
    a.windowThread = [](WindowHandle window) -> std::uint32_t { return GetWindowThreadProcessId(hwnd(window), nullptr); };
    a.currentProcess = []() -> std::uint32_t { return GetCurrentProcessId(); };
    a.currentThread = []() -> std::uint32_t { return GetCurrentThreadId(); };
    a.dragQueryFile = [](std::span<const std::uint8_t> block, std::uint32_t index, char16_t* buffer,
                         std::uint32_t size) -> std::uint32_t {
        std::lock_guard<std::mutex> hold(dropCopyLock());
        const HDROP drop = dropHandle(block, index == 0xFFFFFFFF);
        if (drop == nullptr) return 0;
        return DragQueryFileW(drop, index, reinterpret_cast<wchar_t*>(buffer), size);
    };
    a.idListPath = [](std::span<const std::uint8_t> parent,
                      std::span<const std::uint8_t> child) -> std::optional<std::u16string> {
        const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        std::optional<std::u16string> path;
        PIDLIST_ABSOLUTE combined = ILCombine(reinterpret_cast<PCIDLIST_ABSOLUTE>(parent.data()),
                                              reinterpret_cast<PCUIDLIST_RELATIVE>(child.data()));
        if (combined != nullptr) {
            PWSTR name = nullptr;
            if (SUCCEEDED(SHGetNameFromIDList(combined, SIGDN_FILESYSPATH, &name)) && name != nullptr) {
                path = host::fromWide(name);
                CoTaskMemFree(name);
            }
            ILFree(combined);
        }
        if (SUCCEEDED(init)) CoUninitialize();
        return path;
    };
    a.sleep = [](std::uint32_t milliseconds) { Sleep(milliseconds); };
    return a;
}

ClipboardSystemAccess platformClipboardSystem() { return windowsClipboardSystem(); }

}  // namespace host::clipboard
