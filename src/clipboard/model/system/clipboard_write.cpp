/*
 * Puts text, HTML, images and file lists on the clipboard, either as ready blocks or as an OLE
 * data object. The block writers check their input and build a list of formats before the
 * clipboard is opened, then hand it to one routine that opens, compares the sequence number,
 * empties, sets and closes, with a second attempt after this process has let go of its own hold.
 * Failures travel as exceptions whose text is the reason, and the recovery step decides by that
 * text. Formats may point into the caller's data, which therefore has to outlive both attempts. A
 * finished transfer enters at the bottom and is marked committed before its content is published.
 */
#include "clipboard/model/system/clipboard_write.h"

#include <stdexcept>

#include "clipboard/model/formats/cf_html.h"
#include "clipboard/model/system/clipboard_open.h"
#include "clipboard/model/files/local_files.h"
#include "clipboard/model/files/receipts.h"
#include "clipboard/model/system/snapshot.h"
#include "clipboard/model/files/transfer_storage.h"
#include "foundation/text/text.h"

namespace host::clipboard {
namespace {

// Counts UTF-16 units, not bytes: a text at the limit fills a block of 128 MiB plus its NUL.
constexpr std::uint64_t kMaxTextUnits = 67108864;

// The reason string is compared in writeWithRecovery(), so rewording one there or here changes
// which failures get a second attempt.
[[noreturn]] void fail(const char* reason) { throw std::runtime_error(reason); }

// Replaces every bit except bit 20, which keeps its earlier value; setDetail(0) therefore does not
// clear that bit.
void setDetail(std::uint32_t value) { lastFailureDetail = (lastFailureDetail & (1u << 20)) | (value & ~(1u << 20)); }

// One format of a write: its bytes (held, or the caller's, `borrowed`), or (for a large text or
// an image) their size and the writer that puts them straight into the clipboard's block.
struct FormatData {
    FormatData(std::uint32_t f, std::vector<std::uint8_t> b) : format(f), bytes(std::move(b)) {}
    // Only the pointer is kept. The vector is read when the format is set, so its content at that
    // moment is what goes out.
    FormatData(std::uint32_t f, const std::vector<std::uint8_t>* b) : format(f), borrowed(b) {}
    FormatData(std::uint32_t f, std::size_t size, std::function<void(std::uint8_t*)> fillIn)
        : format(f), fillSize(size), fill(std::move(fillIn)) {}
    std::uint32_t format = 0;
    std::vector<std::uint8_t> bytes;
    const std::vector<std::uint8_t>* borrowed = nullptr;
    std::size_t fillSize = 0;
    std::function<void(std::uint8_t*)> fill;
};
using Formats = std::vector<FormatData>;

std::uint32_t setFormat(const ClipboardSystemAccess& clipboard, const FormatData& data) {
    // `fill` decides first, then `borrowed`, then the held bytes. A FormatData made with a writer
    // never has its `bytes` looked at.
    if (!data.fill) return clipboard.setData(data.format, data.borrowed != nullptr ? *data.borrowed : data.bytes);
    if (clipboard.setDataFilled) return clipboard.setDataFilled(data.format, data.fillSize, data.fill);
    // Without an in-place setter the writer fills a temporary block, which setData then takes; the
    // block is gone when this returns.
    std::vector<std::uint8_t> block(data.fillSize);
    if (!block.empty()) data.fill(block.data());
    return clipboard.setData(data.format, block);
}

// CF_UNICODETEXT of a checked text, written in place: its units and the terminating NUL.
FormatData unicodeTextFormat(const std::u16string& text) {
    // The lambda refers to `text` itself, so the string has to stay alive and unchanged until the
    // last attempt. "hi" needs 2 * 2 + 2 = 6 bytes.
    return FormatData(kCfUnicodeText, 2 * text.size() + 2, [&text](std::uint8_t* out) {
        for (char16_t c : text) {
            *out++ = static_cast<std::uint8_t>(c);
            *out++ = static_cast<std::uint8_t>(c >> 8);
        }
        // `out` has moved past the last unit by now, so these are the final two bytes of the
        // block.
        out[0] = out[1] = 0;
    });
}

// The UTF-16 units of a UTF-8 text that may go on the clipboard as text: well-formed, no NUL,
// within the units a clipboard text may hold.
std::size_t checkedUtf16Units(std::span<const std::uint8_t> utf8) {
    const std::string_view view(reinterpret_cast<const char*>(utf8.data()), utf8.size());
    const std::optional<std::size_t> units = host::utf16Length(view);
    if (!units) fail("clipboard_invalid_unicode");
    // An embedded NUL is refused because readers of CF_UNICODETEXT stop at the first one and would
    // lose the rest. It shares its reason with an oversized text.
    if (*units > kMaxTextUnits || view.find('\0') != std::string_view::npos) fail("clipboard_text_too_large");
    return *units;
}

// CF_UNICODETEXT written in place from a text's UTF-8 (the one UTF-16 form the text takes), and
// "HTML Format" from a sanitised fragment: checked when made, before the clipboard is emptied.
FormatData utf8TextFormat(std::span<const std::uint8_t> utf8) {
    // Throws for a bad text here, while the clipboard is still untouched. The lambda only views
    // the UTF-8 bytes, so they have to outlive the write.
    const std::size_t size = textBlockSize(utf8);
    return FormatData(kCfUnicodeText, size,
                      [utf8, size](std::uint8_t* out) { writeTextBlock(utf8, std::span(out, size)); });
}

FormatData htmlFormat(std::uint32_t format, const std::string& fragment) {
    const std::size_t size = htmlBlockSize(fragment);
    // Refers to the caller's string, which is why writeTextAndHtml() declares its fragment outside
    // the `if`.
    return FormatData(format, size,
                      [&fragment, size](std::uint8_t* out) { writeHtmlBlock(fragment, std::span(out, size)); });
}

// One attempt: open, check the sequence, empty, set every format, read the new sequence.
std::uint32_t writeAttempt(WindowHandle owner, const Formats& formats, ExpectedSequence expected,
                           const ClipboardSystemAccess& clipboard) {
    // Closes on every way out, including a throw from a format's writer.
    ClipboardOpenGuard guard(clipboard);
    openOwnedClipboard(clipboard, guard.opened(), owner, 2000);
    // Compared only once the clipboard is open, since another program could still change it
    // between an earlier check and the open. Without an expected number the write goes ahead over
    // whatever is there.
    if (expected && clipboard.sequenceNumber() != *expected) fail("clipboard_changed");
    if (const std::uint32_t error = clipboard.empty(); error != 0) {
        // Holder class above, error below: class 2 with error 1418 (0x058A) gives 0x2058A.
        setDetail((clipboardHolderClass(clipboard) << 16) | (error & 0xFFFF));
        fail("clipboard_empty_failed");
    }
    for (const FormatData& data : formats) {
        // The clipboard is already emptied here, so a failure leaves only the formats set so far.
        if (const std::uint32_t error = setFormat(clipboard, data); error != 0) {
            setDetail(error & 0xFFFF);
            fail("clipboard_write_failed");
        }
    }
    // Read before the close: afterwards another program may write, and its number would be
    // returned as this write's own.
    const std::uint32_t sequence = clipboard.sequenceNumber();
    guard.close();
    return sequence;
}

// `spent`, when given and set by a failed attempt, tells that the formats' sources were given
// back on the way: there is nothing left to write again.
std::uint32_t writeWithRecovery(WindowHandle owner, const Formats& formats, ExpectedSequence expected,
                                const ClipboardWriteSystem& system, const bool* spent = nullptr) {
    // Clears what an earlier call left, so that a detail found after a failure belongs to this
    // write.
    setDetail(0);
    try {
        return writeAttempt(owner, formats, expected, system.clipboard);
    } catch (const std::runtime_error& e) {
        const std::string reason = e.what();
        // Only failures that this process's own hold on the clipboard may explain are tried again.
        // A changed clipboard or a rejected input goes straight to the caller.
        if (reason != "clipboard_write_failed" && reason != "clipboard_empty_failed" && reason != "clipboard_busy") throw;
        if (spent != nullptr && *spent) throw;
        // `expected` is this function's own copy and may be moved on here, so that the second
        // attempt does not mistake the release for a foreign change.
        if (!releaseOwnClipboardHold(expected, system)) throw;
    }
    // Outside the try, so a second failure reaches the caller and there is no third attempt.
    return writeAttempt(owner, formats, expected, system.clipboard);
}

std::uint32_t registerOrFail(const ClipboardSystemAccess& clipboard, std::u16string_view name) {
    const std::uint32_t format = clipboard.registerFormat(name);
    if (format == 0) {
        setDetail(0);
        fail("clipboard_write_failed");
    }
    return format;
}

void checkFileList(const std::vector<std::u16string>& paths) {
    if (paths.empty() || paths.size() > 200000) fail("clipboard_file_count_limit");
    // Starts at 1 for the NUL that ends the list; every path adds its units and its own NUL. One
    // path of 4 units makes 6 units, 12 bytes. The 20-byte header is not counted.
    std::uint64_t units = 1;
    for (const auto& path : paths) units += path.size() + 1;
    if (units * 2 > 67108864) fail("clipboard_file_list_invalid");
}

}  // namespace

ClipboardWriteSystem sharedClipboardWriteSystem() {
    return ClipboardWriteSystem{sharedClipboardSystem(), sharedOleClipboard(), sharedTransferFileAccess()};
}

// Lets go of the clipboard where this process is what stands in the way: an open left on the
// calling thread, or ownership by one of its OLE windows. Returns false when neither applied, and
// the caller then gives up.
bool releaseOwnClipboardHold(ExpectedSequence& expected, const ClipboardWriteSystem& system) {
    const ClipboardSystemAccess& clipboard = system.clipboard;
    bool released = false;
    // Class 2 only, because a window of another thread or process cannot be closed from here.
    if (clipboardHolderClass(clipboard) == 2) released = clipboard.close();
    const WindowHandle owner = clipboard.owner ? clipboard.owner() : 0;
    if (owner != 0 && clipboard.windowProcess(owner) == clipboard.currentProcess() && system.ole.isOleWindow(owner)) {
        const std::uint32_t before = clipboard.sequenceNumber();
        // Releasing the object changes the sequence number. If the caller's number was current
        // just before, it moves along; if it was already stale it stays, and the next attempt
        // fails with "clipboard_changed".
        if (system.ole.setClipboard(nullptr) >= 0 && expected && *expected == before)
            expected = clipboard.sequenceNumber();
        return true;
    }
    return released;
}

std::uint32_t writeText(WindowHandle owner, const std::u16string& text, ExpectedSequence expected,
                        const ClipboardWriteSystem& system) {
    checkClipboardText(text);
    Formats formats;
    formats.push_back(unicodeTextFormat(text));
    return writeWithRecovery(owner, formats, expected, system);
}

std::uint32_t writeTextUtf8(WindowHandle owner, std::span<const std::uint8_t> utf8, ExpectedSequence expected,
                            const ClipboardWriteSystem& system) {
    Formats formats;
    formats.push_back(utf8TextFormat(utf8));
    // Bounds the UTF-8 bytes as well as the units: 40,000,000 two-byte characters pass the unit
    // check but are 80,000,000 bytes and stop here.
    if (utf8.size() > kMaxTextUnits) fail("clipboard_text_too_large");
    return writeWithRecovery(owner, formats, expected, system);
}

std::uint32_t writeTextAndHtml(WindowHandle owner, std::span<const std::uint8_t> utf8,
                               std::optional<std::vector<std::uint8_t>> html, ExpectedSequence expected,
                               const ClipboardWriteSystem& system) {
    Formats formats;
    formats.push_back(utf8TextFormat(utf8));
    std::string fragment;
    if (html) {
        // The document as it came goes once its fragment is sanitised.
        fragment = htmlBlockFragment(*html);
        // Frees the source document before the write, so that only the sanitised fragment is held
        // beside the clipboard's block.
        html.reset();
        formats.push_back(htmlFormat(registerOrFail(system.clipboard, u"HTML Format"), fragment));
    }
    return writeWithRecovery(owner, formats, expected, system);
}

std::uint32_t writeImage(WindowHandle owner, PngImage image, ExpectedSequence expected,
                         const ClipboardWriteSystem& system) {
    // The product is taken in 64 bits, since 65536 x 65536 would wrap to 0 in 32. 8000 x 8000 is
    // exactly the limit and passes.
    if (image.width == 0 || image.height == 0 || static_cast<std::uint64_t>(image.width) * image.height > 64000000 ||
        image.png.empty() || image.png.size() > 268435456)
        fail("clipboard_image_too_large");
    const std::uint32_t width = image.width, height = image.height;
    // Checked whole before the clipboard is emptied: a PNG that does not decode changes nothing.
    checkPngImage(image.png, width, height);
    const std::uint32_t png = registerOrFail(system.clipboard, u"PNG");
    const ClipboardSystemAccess& clipboard = system.clipboard;
    // One form at a time: the PNG as it came, the CF_DIBV5 decoded straight into its block, and
    // the CF_DIB made from that block once the PNG is given back. At most the PNG and one bitmap
    // are held at once.
    bool spent = false;
    // The order is binding: the PNG and the CF_DIBV5 both read image.png, and the CF_DIB writer
    // frees it and reads the CF_DIBV5 back from the clipboard. Moving CF_DIB forward would leave
    // the others without a source.
    Formats formats;
    formats.emplace_back(png, &image.png);
    formats.emplace_back(kCfDibV5, dibV5Bytes(width, height),
                         [&](std::uint8_t* out) { pngToDibV5(image.png, width, height, out); });
    formats.emplace_back(kCfDib, dibBytes(width, height), [&](std::uint8_t* out) {
        // Swapping with an empty vector gives the memory back, where clear() would keep the
        // capacity. `spent` is set right after, so a later failure is not followed by an attempt
        // with an empty PNG.
        std::vector<std::uint8_t>().swap(image.png);
        spent = true;
        // The clipboard's own CF_DIBV5, which its setter may still read until the clipboard closes.
        if (!visitData(clipboard, kCfDibV5,
                       [&](std::span<const std::uint8_t> block) { dibV5ToDib(block, width, height, out); }))
            fail("clipboard_lock_failed");
    });
    return writeWithRecovery(owner, formats, expected, system, &spent);
}

std::vector<std::uint8_t> renderFileDropGlobal(const std::vector<std::u16string>& paths) {
    checkFileList(paths);
    std::vector<std::uint8_t> out(20, 0);
    // Low byte of the names' offset, just behind the header; byte 16 marks the names as wide. The
    // other header bytes stay 0. A single path of 4 units gives 20 + 12 = 32 bytes.
    out[0] = 20;
    out[16] = 1;
    for (const auto& path : paths) {
        for (char16_t c : path) {
            out.push_back(static_cast<std::uint8_t>(c));
            out.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        out.push_back(0);
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::uint32_t writeFiles(WindowHandle owner, const std::vector<std::u16string>& paths, ExpectedSequence expected,
                         bool directoriesAllowed, const ClipboardWriteSystem& system) {
    // Repeats the count check of checkFileList() so that an oversized list fails before the file
    // system is asked about each path.
    if (paths.empty() || paths.size() > 200000) fail("clipboard_file_count_limit");
    for (const auto& path : paths) {
        if (!system.files.isAbsolute(path) || path.size() > 32767) fail("clipboard_file_path_invalid");
        const auto attributes = system.files.attributes(path);
        // A path without attributes does not exist as far as the file access can tell. Reparse
        // points are refused even where directories are allowed.
        if (!attributes || (*attributes & kAttributeReparsePoint) != 0 ||
            (!directoriesAllowed && (*attributes & kAttributeDirectory) != 0))
            fail("clipboard_file_not_materialized");
    }
    // The block is built once and lives until the call returns, so both attempts use the same
    // bytes.
    return writeWithRecovery(owner, {{kCfHdrop, renderFileDropGlobal(paths)}}, expected, system);
}

// Here OLE opens the clipboard itself, so this has its own retry loop in place of the open guard.
// Returns the sequence number after the object was placed.
std::uint32_t publishDataObject(PullDataObject* object, ExpectedSequence expected, const ClipboardWriteSystem& system) {
    setDetail(0);
    std::uint32_t waited = 0;
    std::uint32_t retries = 0;
    for (;;) {
        // Checked again before every try, since other programs may write during the pauses.
        if (expected && system.clipboard.sequenceNumber() != *expected) fail("clipboard_changed");
        const HResult result = system.ole.setClipboard(object);
        if (result >= 0) break;
        // Only a clipboard that could not be opened is worth waiting for; any other failure ends
        // the loop at once.
        if (result != kClipbrdECantOpen) {
            setDetail(static_cast<std::uint32_t>(result) & 0xFFFF);
            fail("clipboard_write_failed");
        }
        if (waited >= 2000) {
            setDetail((clipboardHolderClass(system.clipboard) << 16) | (static_cast<std::uint32_t>(result) & 0xFFFF));
            fail("clipboard_busy");
        }
        // Ten pauses of 10 ms make 100, then 76 of 25 ms reach 2000, so the 87th failed try
        // reports "clipboard_busy". `waited` adds up the pauses even without a sleep function,
        // which keeps the loop finite.
        const std::uint32_t pause = retries++ < 10 ? 10 : 25;
        if (system.clipboard.sleep) system.clipboard.sleep(pause);
        waited += pause;
    }
    const std::uint32_t sequence = system.clipboard.sequenceNumber();
    lastPublishedSequence.exchange(sequence);
    return sequence;
}

// Bytes for the units plus the NUL: U+00E9 is two UTF-8 bytes but one unit and needs 4, while
// U+1F600 takes two units and needs 6.
std::size_t textBlockSize(std::span<const std::uint8_t> utf8) { return 2 * checkedUtf16Units(utf8) + 2; }

// The block has to be sized by textBlockSize() for the same bytes, because writeUtf16Le() gets
// only its start and no length.
void writeTextBlock(std::span<const std::uint8_t> utf8, std::span<std::uint8_t> block) {
    if (block.size() < 2 ||
        !host::writeUtf16Le(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()), block.data()))
        fail("clipboard_invalid_unicode");
    block[block.size() - 2] = block[block.size() - 1] = 0;
}

std::string htmlBlockFragment(std::span<const std::uint8_t> document) {
    return sanitizedCfHtmlFragment(std::string_view(reinterpret_cast<const char*>(document.data()), document.size()));
}

// One byte more than the document, for the NUL that writeHtmlBlock() puts last.
std::size_t htmlBlockSize(std::string_view fragment) { return cfHtmlDocumentBytes(fragment.size()) + 1; }

void writeHtmlBlock(std::string_view fragment, std::span<std::uint8_t> block) {
    if (block.size() != htmlBlockSize(fragment)) fail("clipboard_html_invalid");
    writeCfHtmlDocument(fragment, block.data());
    block.back() = 0;
}

std::vector<std::uint8_t> textBlockFromUtf8(std::span<const std::uint8_t> utf8) {
    std::vector<std::uint8_t> block(textBlockSize(utf8), 0);
    writeTextBlock(utf8, block);
    return block;
}

// Every file is checked before the first path is built, and the commit comes last, so a failure on
// the way leaves the transfer uncommitted.
std::vector<std::u16string> completedTransferPaths(IncomingFiles& files) {
    if (files.committed() || files.discarded()) fail("clipboard_transfer_not_complete");
    std::vector<std::u16string> paths;
    for (const auto& file : files.files()) {
        if (!file->finished) fail("clipboard_transfer_not_complete");
    }
    const TransferFileAccess& access = sharedTransferFileAccess();
    for (const auto& file : files.files()) paths.push_back(joinPath(access, files.directory(), file->name));
    files.markCommitted();
    return paths;
}

std::uint32_t applyCompletedTransfer(IncomingContent& content, WindowHandle owner, ExpectedSequence expected,
                                     const StagedPublishHooks& hooks, const ClipboardWriteSystem& system) {
    if (content.committed || content.discarded || !content.complete()) fail("clipboard_transfer_not_complete");
    if (content.tree) {
        IncomingTree& tree = *content.tree;
        // Copies taken before the commit; the cleanup below works from them as well.
        const auto tops = tree.topLevelPaths();
        const auto entries = tree.treeEntries();
        const std::u16string directory = tree.directory();
        tree.markCommitted();
        content.committed = true;
        try {
            writeTreeReceipt(tree.parent(), directory, entries, system.files);
            content.publishedPaths = tops;
            bool tooLong = false;
            for (const auto& entry : entries)
                if (directory.size() + 1 + entry.path.size() >= 260) tooLong = true;
            if (tooLong) {
                content.usedDataObject_ = true;
                return hooks.tree ? hooks.tree(entries, expected) : publishLocalTree(entries, expected, system);
            }
            // Directories are allowed here because the top level of a tree may hold folders.
            return hooks.files ? hooks.files(owner, tops, expected, true) : writeFiles(owner, tops, expected, true, system);
        } catch (...) {
            tree.releaseDirectoryLock();
            // The receipt goes only after the tree is deleted, so files that could not be removed
            // keep their record.
            if (deleteTransferTree(tree.parent(), directory, entries, system.files)) {
                const std::u16string receipt = receiptPathFor(tree.parent(), directory, system.files);
                if (!receipt.empty()) deleteRegularFile(receipt, system.files);
            }
            throw;
        }
    }
    // Set before any buffer is moved out, so that a second call is refused and does not publish
    // emptied buffers.
    content.committed = true;
    if (content.kind == "image") {
        PngImage image;
        image.png = std::move(content.buffers[0].bytes);
        image.width = content.items[0].width;
        image.height = content.items[0].height;
        return hooks.image ? hooks.image(owner, image, expected) : writeImage(owner, std::move(image), expected, system);
    }
    std::optional<std::vector<std::uint8_t>> html;
    // Buffer 0 is the text, so the search starts at 1; should several items be HTML, the last one
    // is used.
    for (std::size_t i = 1; i < content.items.size() && i < content.buffers.size(); ++i) {
        // The HTML moves out of the transfer, which is committed now.
        if (content.items[i].kind == "html") html = std::move(content.buffers[i].bytes);
    }
    const std::vector<std::uint8_t>& text = content.buffers[0].bytes;
    return hooks.textAndHtml ? hooks.textAndHtml(owner, text, html, expected)
                             : writeTextAndHtml(owner, text, std::move(html), expected, system);
}

}  // namespace host::clipboard
