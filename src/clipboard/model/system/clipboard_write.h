// Writing the Windows clipboard of the user's session: plain text, text with CF_HTML, an image
// (PNG, CF_DIBV5, CF_DIB), a file list (CF_HDROP), and OLE data objects for delayed rendering;
// a completed incoming transfer turned into the matching write; and the global blocks that the
// delayed renderers hand out. Every write opens the clipboard for the worker's own window with
// the house retry schedule, may be conditioned on an expected sequence number ("clipboard_changed"
// when the clipboard changed meanwhile), retries once after releasing this process's own hold,
// and returns the sequence number it produced. Failures are runtime errors carrying a reason
// code; the thread's clipboard::lastFailureDetail keeps the Windows error and the holder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clipboard/model/system/clipboard_system.h"
#include "clipboard/model/formats/images.h"
#include "clipboard/model/files/incoming_files.h"
#include "clipboard/model/system/ole_clipboard.h"
#include "clipboard/model/files/transfer_files.h"

namespace host::clipboard {

using ExpectedSequence = std::optional<std::uint32_t>;

// Everything a write reaches.
struct ClipboardWriteSystem {
    const ClipboardSystemAccess& clipboard;
    const OleClipboardAccess& ole;
    const TransferFileAccess& files;
};
ClipboardWriteSystem sharedClipboardWriteSystem();

std::uint32_t writeText(WindowHandle owner, const std::u16string& text, ExpectedSequence expected,
                        const ClipboardWriteSystem& system = sharedClipboardWriteSystem());
// The same from the UTF-8 a client sent, turned into the clipboard's UTF-16 block in place:
// "clipboard_invalid_unicode", "clipboard_text_too_large".
std::uint32_t writeTextUtf8(WindowHandle owner, std::span<const std::uint8_t> utf8, ExpectedSequence expected,
                            const ClipboardWriteSystem& system = sharedClipboardWriteSystem());
// The same with a CF_HTML document as it came (or none): the document is rebuilt (the reasons of
// buildCfHtml) before the clipboard is emptied and written straight into its block.
std::uint32_t writeTextAndHtml(WindowHandle owner, std::span<const std::uint8_t> utf8,
                               std::optional<std::vector<std::uint8_t>> html, ExpectedSequence expected,
                               const ClipboardWriteSystem& system = sharedClipboardWriteSystem());
std::uint32_t writeImage(WindowHandle owner, PngImage image, ExpectedSequence expected,
                         const ClipboardWriteSystem& system = sharedClipboardWriteSystem());
std::uint32_t writeFiles(WindowHandle owner, const std::vector<std::u16string>& paths, ExpectedSequence expected,
                         bool directoriesAllowed, const ClipboardWriteSystem& system = sharedClipboardWriteSystem());
std::uint32_t publishDataObject(PullDataObject* object, ExpectedSequence expected,
                                const ClipboardWriteSystem& system = sharedClipboardWriteSystem());
// The recovery step: closes a clipboard this thread left open, takes this process's own data
// object off (moving `expected` along when it named that object's sequence). Whether it released
// anything.
bool releaseOwnClipboardHold(ExpectedSequence& expected, const ClipboardWriteSystem& system = sharedClipboardWriteSystem());

// The file-drop block (DROPFILES, wide, paths as given). "clipboard_file_count_limit",
// "clipboard_file_list_invalid".
std::vector<std::uint8_t> renderFileDropGlobal(const std::vector<std::u16string>& paths);
// Item 0 as UTF-16 text plus NUL ("clipboard_invalid_unicode", "clipboard_text_too_large").
std::vector<std::uint8_t> textBlockFromUtf8(std::span<const std::uint8_t> utf8);
// The same block's size, checked as above, and the block written into room of that size.
std::size_t textBlockSize(std::span<const std::uint8_t> utf8);
void writeTextBlock(std::span<const std::uint8_t> utf8, std::span<std::uint8_t> block);
// An "HTML Format" block in the same three steps: the sanitised fragment of a CF_HTML document as
// it came (the reasons of buildCfHtml), the block's size (the rebuilt document and its NUL), and
// the block written into room of that size.
std::string htmlBlockFragment(std::span<const std::uint8_t> document);
std::size_t htmlBlockSize(std::string_view fragment);
void writeHtmlBlock(std::string_view fragment, std::span<std::uint8_t> block);

struct StagedPublishHooks {
    // The text as the client's UTF-8, the HTML as the CF_HTML document it sent.
    std::function<std::uint32_t(WindowHandle, std::span<const std::uint8_t>,
                                const std::optional<std::vector<std::uint8_t>>&, ExpectedSequence)>
        textAndHtml;
    std::function<std::uint32_t(WindowHandle, const PngImage&, ExpectedSequence)> image;
    std::function<std::uint32_t(WindowHandle, const std::vector<std::u16string>&, ExpectedSequence, bool)> files;
    std::function<std::uint32_t(const std::vector<TreeEntry>&, ExpectedSequence)> tree;
};

// A completed pushed content or tree transfer on the clipboard (a tree with its receipt; a
// failed tree publication deletes the tree and its receipt). "clipboard_transfer_not_complete".
std::uint32_t applyCompletedTransfer(IncomingContent& content, WindowHandle owner, ExpectedSequence expected,
                                     const StagedPublishHooks& hooks,
                                     const ClipboardWriteSystem& system = sharedClipboardWriteSystem());
// The paths of a completed file-list transfer; marks it committed. "clipboard_transfer_not_complete".
std::vector<std::u16string> completedTransferPaths(IncomingFiles& files);

}  // namespace host::clipboard

namespace host::clipboard {

// A data object serving local files (one reference, the caller's). "clipboard_path_too_long"
// for no entries, more than 200000, or a relative path of 0 or more than 259 units.
PullDataObject* createLocalTreeObject(const std::vector<TreeEntry>& entries);
// Publishes such an object and keeps it in the local tree slot with its folder.
std::uint32_t publishLocalTree(const std::vector<TreeEntry>& entries, ExpectedSequence expected,
                               const ClipboardWriteSystem& system = sharedClipboardWriteSystem());

}  // namespace host::clipboard
