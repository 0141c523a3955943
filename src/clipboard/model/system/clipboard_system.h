// The Windows clipboard of the user's session as one platform access table. The members mirror
// the Win32 calls (OpenClipboard, GetClipboardData with GlobalSize and GlobalLock,
// SetClipboardData, the sequence number, owner and listener calls, RegisterClipboardFormatW,
// DragQueryFileW, the shell's item-id lists) so that the rules of reading and writing are
// portable. Windows: the real calls. Linux: the simulated clipboard of the simulated machine
// (machine/clipboard/, see linux/simulated_clipboard.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace host::clipboard {

// A window handle as a number; 0 is none.
using WindowHandle = std::uintptr_t;

inline constexpr std::uint32_t kCfDib = 8;
inline constexpr std::uint32_t kCfUnicodeText = 13;
inline constexpr std::uint32_t kCfHdrop = 15;
inline constexpr std::uint32_t kCfDibV5 = 17;

inline constexpr std::uint32_t kErrorClipboardNotOpen = 1418;

struct ClipboardSystemAccess {
    // OpenClipboard(owner): 0, or the thread's last error.
    std::function<std::uint32_t(WindowHandle owner)> open;
    // CloseClipboard.
    std::function<bool()> close;
    // EmptyClipboard (the opener's window becomes the owner): 0 or the error.
    std::function<std::uint32_t()> empty;
    // SetClipboardData with a movable global block holding the bytes: 0 or the error.
    std::function<std::uint32_t(std::uint32_t format, std::span<const std::uint8_t> bytes)> setData;
    // The same with a block of `size` bytes that `fill` writes in place, so that a large text is
    // not held once more to be copied; may be empty (setData then takes a copy).
    std::function<std::uint32_t(std::uint32_t format, std::size_t size, const std::function<void(std::uint8_t*)>& fill)>
        setDataFilled;
    std::function<bool(std::uint32_t format)> isFormatAvailable;
    // RegisterClipboardFormatW; 0 on failure.
    std::function<std::uint32_t(std::u16string_view name)> registerFormat;
    // GetClipboardData and GlobalSize: no value when there is no data handle.
    std::function<std::optional<std::uint64_t>(std::uint32_t format)> dataSize;
    // GetClipboardData, GlobalLock and a copy of the whole block; false when the lock failed.
    std::function<bool(std::uint32_t format, std::vector<std::uint8_t>& bytes)> readData;
    // The same block shown in place while it is locked, so that a large text is not copied
    // whole before it is read; may be empty (readData then takes a copy).
    std::function<bool(std::uint32_t format, const std::function<void(std::span<const std::uint8_t>)>& visit)>
        readDataWith;
    std::function<std::uint32_t()> sequenceNumber;
    std::function<WindowHandle()> owner;
    std::function<WindowHandle()> openWindow;
    // AddClipboardFormatListener / RemoveClipboardFormatListener.
    std::function<bool(WindowHandle window)> addListener;
    std::function<bool(WindowHandle window)> removeListener;
    // IsWindow, and the window's process and thread.
    std::function<bool(WindowHandle window)> isWindow;
    std::function<std::uint32_t(WindowHandle window)> windowProcess;
    std::function<std::uint32_t(WindowHandle window)> windowThread;
    std::function<std::uint32_t()> currentProcess;
    std::function<std::uint32_t()> currentThread;
    // DragQueryFileW on a CF_HDROP block: index 0xFFFFFFFF gives the count, a null buffer the
    // length of name `index`, otherwise the name is copied (with its NUL) and its length returned.
    std::function<std::uint32_t(std::span<const std::uint8_t> block, std::uint32_t index, char16_t* buffer,
                                std::uint32_t size)>
        dragQueryFile;
    // ILCombine of a parent and a child item-id list and SHGetNameFromIDList(SIGDN_FILESYSPATH);
    // no value when it fails.
    std::function<std::optional<std::u16string>(std::span<const std::uint8_t> parent, std::span<const std::uint8_t> child)>
        idListPath;
    // Sleep between clipboard retries.
    std::function<void(std::uint32_t milliseconds)> sleep;
};

ClipboardSystemAccess windowsClipboardSystem();
ClipboardSystemAccess linuxClipboardSystem();
ClipboardSystemAccess platformClipboardSystem();
const ClipboardSystemAccess& sharedClipboardSystem();

// A format's block shown to `visit` while it is locked: in place where the binding can
// (readDataWith), else a copy (readData). False when the lock failed.
bool visitData(const ClipboardSystemAccess& clipboard, std::uint32_t format,
               const std::function<void(std::span<const std::uint8_t>)>& visit);

// The simulated machine's item-id lists: an item is a 16-bit little-endian size and one path
// component in UTF-16LE, a list ends with a zero size. The list of components, and the path of a
// parent and a child list ("/" before every component when `root` is '/', else the components
// joined by `root`); no value for a malformed or empty list.
std::vector<std::uint8_t> simulatedIdList(const std::vector<std::u16string>& components);
std::optional<std::u16string> simulatedIdListPath(std::span<const std::uint8_t> parent,
                                                  std::span<const std::uint8_t> child, char16_t root);

// DragQueryFileW's answers computed from the DROPFILES block itself: the Linux binding's and the
// fuzz target's. A narrow list is read as Latin-1.
std::uint32_t dragQueryFileFromBlock(std::span<const std::uint8_t> block, std::uint32_t index, char16_t* buffer,
                                     std::uint32_t size);

}  // namespace host::clipboard
