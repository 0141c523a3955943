/*
 * Reads the clipboard into a Snapshot and turns that, or a list of local paths, into offers and
 * transfers to send. readSnapshot collects everything while the clipboard is open, preferring file
 * lists to text and text to images, and leaves staging and bitmap conversion until it is closed.
 * Paths go through TreeWalk, which yields relative names and enforces the limits; buildFileOffer
 * then ties each entry to the file found on disk. The builders move bytes out of the Snapshot, so
 * one Snapshot can feed only one successful build. Refusals raised through fail carry a reason
 * code as the exception's text.
 */
#include "clipboard/model/system/snapshot.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>

#include "clipboard/model/formats/cf_html.h"
#include "clipboard/model/system/clipboard_open.h"
#include "clipboard/model/formats/file_names.h"
#include "foundation/text/text.h"

namespace host::clipboard {
namespace {

[[noreturn]] void fail(const char* reason) { throw std::runtime_error(reason); }

constexpr std::uint64_t kMaxListBlock = 67108864;
// Room for kMaxTextUnits UTF-16 units of two bytes each and the terminating zero unit: 2 *
// 67108864 + 2.
constexpr std::uint64_t kMaxTextBlock = 134217730;
// Used for two measures of a text: its UTF-16 units and its UTF-8 bytes.
constexpr std::uint64_t kMaxTextUnits = 67108864;
constexpr std::uint64_t kMaxDibBlock = 536870912;
constexpr std::uint32_t kMaxListedFiles = 200000;
constexpr std::uint32_t kMaxPathUnits = 32767;

// Put together byte by byte, so neither alignment nor the machine's byte order matters: 14 00 00
// 00 gives 20. The caller makes sure four bytes are there.
std::uint32_t u32le(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// Guards the function returned by ownCheck(). Both are local statics, so they exist from first
// use, whatever the order in which other files initialise.
std::mutex& ownCheckLock() {
    static std::mutex lock;
    return lock;
}
std::function<bool()>& ownCheck() {
    static std::function<bool()> check;
    return check;
}

// GlobalSize and a bounded copy of one format's block. No value: no handle or an empty block.
std::optional<std::vector<std::uint8_t>> readBlock(const ClipboardSystemAccess& clip, std::uint32_t format,
                                                   std::uint64_t limit) {
    const std::optional<std::uint64_t> size = clip.dataSize(format);
    if (!size || *size == 0) return std::nullopt;
    // Refused on the reported size, before anything is copied. The reason names images because
    // only image formats are read through here.
    if (*size > limit) fail("clipboard_image_too_large");
    std::vector<std::uint8_t> bytes;
    if (!clip.readData(format, bytes)) fail("clipboard_lock_failed");
    return bytes;
}

bool imageFormatAvailable(const ClipboardSystemAccess& clip) {
    // Registering a name that already exists returns its existing number. 0 means the registration
    // failed, and is no format to ask for.
    const std::uint32_t png = clip.registerFormat(u"PNG");
    return (png != 0 && clip.isFormatAvailable(png)) || clip.isFormatAvailable(kCfDibV5) ||
           clip.isFormatAvailable(kCfDib);
}

bool registeredAndAvailable(const ClipboardSystemAccess& clip, std::u16string_view name) {
    const std::uint32_t format = clip.registerFormat(name);
    return format != 0 && clip.isFormatAvailable(format);
}

ClipboardText readText(const ClipboardSystemAccess& clip) {
    const std::optional<std::uint64_t> size = clip.dataSize(kCfUnicodeText);
    // The block must hold whole two-byte units and at least the terminator.
    if (!size || *size % 2 != 0 || *size < 2) fail("clipboard_text_too_large_or_invalid");
    if (*size > kMaxTextBlock) fail("clipboard_text_too_large");
    // The UTF-8 is made once, at its size, straight from the clipboard's block (read in place
    // where the binding can): that block and the text are all a read holds at once. A refusal
    // is raised once the block is let go.
    ClipboardText text;
    bool terminated = false;
    const char* refused = nullptr;
    auto take = [&](std::span<const std::uint8_t> bytes) {
        // Trusts neither length alone: the smaller of the bytes handed over and the size reported
        // earlier counts, rounded down to whole units.
        const std::size_t units = std::min<std::size_t>(bytes.size(), *size) / 2;
        std::size_t length = 0;
        while (length < units && (bytes[2 * length] | bytes[2 * length + 1]) != 0) ++length;
        // No zero unit within the block. Leaving terminated false lets the refusal be raised after
        // the block is released.
        if (length == units) return;
        terminated = true;
        const std::span<const std::uint8_t> block = bytes.first(2 * length);
        // The length is worked out first, so the string is sized once and written in place. The
        // bytes 41 00 00 00 have length 1 and become one byte of UTF-8. No value means the UTF-16
        // is not valid.
        const std::optional<std::size_t> utf8 = host::utf8LengthLe(block);
        if (length > kMaxTextUnits) {
            refused = "clipboard_text_too_large";
        } else if (!utf8) {
            refused = "clipboard_invalid_unicode";
        } else if (*utf8 > kMaxTextUnits) {
            refused = "clipboard_text_too_large";
        } else {
            text.utf8.resize(*utf8);
            host::writeUtf8Le(block, text.utf8.data());
            text.units = length;
        }
    };
    if (!visitData(clip, kCfUnicodeText, take)) fail("clipboard_lock_failed");
    if (!terminated) fail("clipboard_text_not_terminated");
    if (refused) fail(refused);
    return text;
}

// HTML only accompanies the text, so whatever goes wrong here, exceptions included, means no HTML
// rather than a failed read.
std::optional<std::vector<std::uint8_t>> readHtml(const ClipboardSystemAccess& clip, std::uint64_t maxHtmlBytes) {
    try {
        const std::uint32_t format = clip.registerFormat(u"HTML Format");
        if (format == 0 || !clip.isFormatAvailable(format)) return std::nullopt;
        const std::optional<std::uint64_t> size = clip.dataSize(format);
        // One byte beyond the limit is allowed for a terminating zero.
        if (!size || *size < 1 || *size > maxHtmlBytes + 1) return std::nullopt;
        // The fragment is sanitised straight from the clipboard's block (in place where the
        // binding can), and the document rebuilt around it once the block is let go.
        std::optional<std::string> fragment;
        auto take = [&](std::span<const std::uint8_t> bytes) {
            bytes = bytes.first(std::min<std::size_t>(bytes.size(), *size));
            // The text ends at the first zero byte; a block without one is used to its end.
            const auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
            fragment = sanitizedCfHtmlFragment(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                                static_cast<std::size_t>(zero - bytes.begin())));
        };
        if (!visitData(clip, format, take) || !fragment) return std::nullopt;
        std::vector<std::uint8_t> document(cfHtmlDocumentBytes(fragment->size()));
        writeCfHtmlDocument(*fragment, document.data());
        return document;
    } catch (...) {
        return std::nullopt;
    }
}

// fileExtension returns the extension in lower case with its dot, so a plain comparison matches
// ".PNG" too.
bool isImageFileName(std::u16string_view path) {
    const std::u16string ext = fileExtension(path);
    for (std::u16string_view e : {u".png", u".jpg", u".jpeg", u".gif", u".bmp", u".webp"})
        if (ext == e) return true;
    return false;
}

// True for one to four paths that all carry an image extension and are not known to be folders.
// readSnapshot uses it to decide whether a picture on the clipboard may replace the file list.
bool onlyImageFiles(const LocalFileAccess& files, const std::vector<std::u16string>& list) {
    if (list.empty() || list.size() > 4) return false;
    for (const std::u16string& path : list) {
        if (!isImageFileName(path)) return false;
        const std::optional<std::uint32_t> attributes = files.attributes(path, true);
        // A folder can be called "holiday.png". Attributes that can't be read don't rule a path
        // out.
        if (attributes && (*attributes & kAttributeDirectory) != 0) return false;
    }
    return true;
}

// The final component split into the part before its extension and the extension.
std::pair<std::u16string, std::u16string> splitExtension(const std::u16string& name) {
    // Only the length of the extension is used, because fileExtension lower-cases it: "Photo.PNG"
    // splits into "Photo" and ".PNG" with the case kept.
    const std::u16string ext = fileExtension(name);
    if (ext.empty()) return {name, u""};
    return {name.substr(0, name.size() - ext.size()), name.substr(name.size() - ext.size())};
}

// Lists files and folders depth first into a LocalTree while checking the limits. It keeps
// references to the file access and the limits, which must outlive it, and serves for one run, as
// run() moves the tree out.
class TreeWalk {
public:
    TreeWalk(const LocalFileAccess& files, const SourceLimits& limits) : files_(files), limits_(limits) {}

    LocalTree run(const std::vector<std::u16string>& paths) {
        if (paths.empty()) fail("clipboard_empty");
        std::set<std::u16string> topNames;
        for (const std::u16string& path : paths) {
            if (!files_.isAbsolute(path)) fail("clipboard_selected_file_unavailable");
            LocalAttributeData data;
            if (!files_.attributesEx(path, data)) fail("clipboard_selected_file_unavailable");
            // Links and junctions are counted but neither followed nor sent. If nothing but these
            // was selected, entries stays empty and the run ends as an unsupported format.
            if ((data.attributes & kAttributeReparsePoint) != 0) {
                ++tree_.skipped;
                continue;
            }
            std::u16string name = finalPathComponent(path);
            if (!isSafeFileName(name)) fail("clipboard_selected_file_unavailable");
            const bool folder = (data.attributes & kAttributeDirectory) != 0;
            // Selected paths may come from different folders and share a name, yet they land side
            // by side. The comparison ignores case.
            if (topNames.contains(upperCaseName(name))) {
                const auto [stem, ext] = splitExtension(name);
                for (int n = 2;; ++n) {
                    if (n == 1000) fail("clipboard_selected_file_unavailable");
                    const std::u16string number = u" (" + host::toWide(std::to_string(n)) + u")";
                    // A second "a.txt" becomes "a (2).txt", with the number before the extension,
                    // while a second folder "a.b" becomes "a.b (2)". Numbers up to 999 are tried.
                    std::u16string candidate = folder ? name + number : stem + number + ext;
                    if (!topNames.contains(upperCaseName(candidate))) {
                        name = std::move(candidate);
                        break;
                    }
                }
                // The added number makes the name longer, so it has to pass the name check again.
                if (!isSafeFileName(name)) fail("clipboard_selected_file_unavailable");
            }
            // Lengths are only gathered during the walk and judged at the end, so the error can
            // report the longest path of the whole selection. The paths measured are relative
            // ones.
            tree_.longestPath = std::max<std::uint64_t>(tree_.longestPath, name.size());
            topNames.insert(upperCaseName(name));
            if (++tree_.tops > limits_.maxFiles) fail("clipboard_file_count_limit");
            if (folder) {
                walk(path, name, 1, data.attributes);
            } else {
                addFile(name, path, data.size, data.attributes);
            }
        }
        if (tree_.entries.empty()) fail("unsupported_clipboard_format");
        const std::uint64_t limit = std::min<std::uint64_t>(limits_.maxPathChars, kWindowsPathLimit);
        if (tree_.longestPath > limit) throw PathTooLongError(tree_.longestPath, limit);
        return std::move(tree_);
    }

private:
    // Every entry passes through here, so maxEntries covers files and folders together.
    void add(TreeEntry entry) {
        if (tree_.entries.size() >= limits_.maxEntries) fail("clipboard_entry_count_limit");
        tree_.entries.push_back(std::move(entry));
    }

    void addFile(const std::u16string& path, const std::u16string& sourcePath, std::uint64_t size,
                 std::uint32_t attributes) {
        if (size > limits_.maxFileBytes) fail("clipboard_file_name_or_size_limit");
        // Compares with the room left instead of adding, so nothing overflows: with a limit of 100
        // and 90 taken, a file of 11 exceeds the 10 left. The min keeps the subtraction from
        // wrapping.
        if (size > limits_.maxTotalBytes - std::min(limits_.maxTotalBytes, tree_.totalBytes))
            fail("clipboard_total_size_limit");
        tree_.totalBytes += size;
        ++tree_.files;
        add(TreeEntry{path, sourcePath, false, size, attributes & kKeptAttributes});
    }

    // Adds the folder itself and then its contents, so a parent always precedes its children, as
    // PullOffer::create also requires. The top folder has depth 1.
    void walk(const std::u16string& sourcePath, const std::u16string& path, std::uint64_t depth,
              std::uint32_t attributes) {
        if (depth > limits_.maxDepth) fail("clipboard_depth_limit");
        add(TreeEntry{path, sourcePath, true, 0, attributes & kKeptAttributes});
        struct Child {
            LocalDirectoryEntry entry;
            std::u16string upper;
        };
        // The listing is completed before any subfolder is entered. That allows sorting, and keeps
        // one listing from staying open at each level of the recursion.
        std::vector<Child> children;
        const std::uint32_t error = files_.listFolder(sourcePath, [&](const LocalDirectoryEntry& e) {
            if (e.name == u"." || e.name == u"..") return true;
            // Bounds the memory for a single huge folder, as add() would only refuse once the
            // listing was complete.
            if (children.size() >= limits_.maxEntries) fail("clipboard_entry_count_limit");
            children.push_back({e, upperCaseName(e.name)});
            return true;
        });
        // "File not found" is taken as a folder with nothing in it.
        if (error != 0 && error != kErrorFileNotFound) {
            if (error == kErrorSharingViolation || error == kErrorAccessDenied) fail("clipboard_file_locked");
            fail("clipboard_selected_file_unavailable");
        }
        // Sorted by upper-cased name, so the order doesn't depend on how the file system lists the
        // folder. The key is made once per child, not at each comparison.
        std::stable_sort(children.begin(), children.end(),
                         [](const Child& a, const Child& b) { return a.upper < b.upper; });
        for (const Child& child : children) {
            const LocalDirectoryEntry& e = child.entry;
            // Not following links also keeps a junction that points back up the tree from making
            // the walk endless.
            if ((e.attributes & kAttributeReparsePoint) != 0) {
                ++tree_.skipped;
                continue;
            }
            if (!isSafeFileName(e.name)) fail("clipboard_selected_file_unavailable");
            // The offered path uses a backslash in every case, while the source path uses the
            // separator of the file access in use.
            const std::u16string childPath = path + u"\\" + e.name;
            const std::u16string childSource = sourcePath + files_.separator + e.name;
            tree_.longestPath = std::max<std::uint64_t>(tree_.longestPath, childPath.size());
            if ((e.attributes & kAttributeDirectory) != 0) {
                walk(childSource, childPath, depth + 1, e.attributes);
            } else {
                addFile(childPath, childSource, e.size, e.attributes);
            }
        }
    }

    const LocalFileAccess& files_;
    const SourceLimits& limits_;
    LocalTree tree_;
};

// The text item of a content offer or transfer, checked against the limits.
// The text's item; its UTF-8 is then moved out of the snapshot.
Item textItem(const ClipboardText& text, const SourceLimits& limits) {
    // Two limits hold together: the UTF-8 bytes against the caller's limit, and the UTF-16 units
    // against the fixed one.
    if (text.utf8.size() > limits.maxTextBytes || text.units > kMaxTextUnits) fail("clipboard_text_too_large");
    Item item;
    item.kind = "text";
    item.size = text.utf8.size();
    item.textUnits = text.units;
    return item;
}

// The pixel count is taken in 64 bits, since two 32-bit sides can multiply past 32 bits: 70000 by
// 70000 is 4900000000.
void checkImage(const PngImage& image) {
    if (image.width == 0 || image.height == 0 || std::uint64_t{image.width} * image.height > kMaxImagePixels ||
        image.png.empty() || image.png.size() > kMaxPngBytes)
        fail("clipboard_image_too_large");
}

}  // namespace

SnapshotSystem sharedSnapshotSystem() { return SnapshotSystem{sharedClipboardSystem(), sharedLocalFileAccess()}; }

std::u16string fileExtension(std::u16string_view path) {
    std::u16string component = finalPathComponent(path);
    // Whatever follows a colon names a stream, not the file: "photo.png:extra" has the extension
    // ".png".
    const std::size_t colon = component.find(u':');
    if (colon != std::u16string::npos) component.resize(colon);
    if (component.size() <= 1 || component == u"..") return {};
    const std::size_t dot = component.rfind(u'.');
    // A leading dot starts a name, not an extension, so ".gitignore" has none.
    if (dot == std::u16string::npos || dot == 0) return {};
    std::u16string ext = component.substr(dot);
    // Only A to Z are lowered, which keeps the result independent of the locale.
    for (char16_t& c : ext)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return ext;
}

// The check runs with ownCheckLock held, so it must not call this function or
// setOwnDataObjectCheck. Without a check installed the answer is false.
bool ownDataObjectOnClipboard() {
    std::lock_guard lock(ownCheckLock());
    return ownCheck() ? ownCheck()() : false;
}

// Returns the check that was installed before, so that a caller can put it back later.
std::function<bool()> setOwnDataObjectCheck(std::function<bool()> check) {
    std::lock_guard lock(ownCheckLock());
    std::swap(ownCheck(), check);
    return check;
}

// Builds a mask from the formats on offer without reading any data, so it doesn't make the
// clipboard's owner render anything.
std::uint32_t formatClasses(const ClipboardSystemAccess& clip) {
    std::uint32_t mask = 0;
    if (clip.isFormatAvailable(kCfHdrop)) mask |= kClassHdrop;
    if (registeredAndAvailable(clip, u"Shell IDList Array")) mask |= kClassShellIdList;
    if (registeredAndAvailable(clip, u"FileGroupDescriptorW")) mask |= kClassFileGroup;
    if (clip.isFormatAvailable(kCfUnicodeText)) mask |= kClassText;
    if (imageFormatAvailable(clip)) mask |= kClassImage;
    if (registeredAndAvailable(clip, u"HTML Format")) mask |= kClassHtml;
    return mask;
}

void checkClipboardText(const std::u16string& text) {
    if (text.size() > kMaxTextUnits) fail("clipboard_text_too_large");
    // Clipboard text ends at its first zero unit, so a zero inside would cut off the rest.
    if (text.find(u'\0') != std::u16string::npos) fail("clipboard_text_too_large_or_invalid");
    if (text.empty()) return;
    const std::optional<std::size_t> bytes = host::utf8Length(text);
    if (!bytes || *bytes == 0) fail("clipboard_invalid_unicode");
    // The UTF-8 can be too large where the units are not: 30000000 euro signs are within the unit
    // limit but take 90000000 bytes.
    if (*bytes > kMaxTextUnits) fail("clipboard_text_too_large");
}

std::vector<std::u16string> parseDropFiles(const ClipboardSystemAccess& clip, std::span<const std::uint8_t> block,
                                           const std::function<bool(std::u16string_view)>& isAbsolute) {
    const std::size_t size = block.size();
    // A DROPFILES header has 20 bytes, and at least two more are needed to end the list.
    if (size < 22 || size > kMaxListBlock) fail("clipboard_file_list_invalid");
    // The first header field is the offset of the names, and the one at byte 16 says whether they
    // are wide characters. An offset inside the header or beyond the block is refused.
    const std::uint32_t names = u32le(block.data());
    const std::uint32_t wide = u32le(block.data() + 16);
    if (names < 20 || names >= size) fail("clipboard_file_list_invalid");
    // The list must end in an empty name inside the block: two zero units for wide names, two zero
    // bytes otherwise. This is settled before dragQueryFile walks the names, because it looks for
    // that ending itself.
    bool terminated = false;
    if (wide != 0) {
        if ((size - names) % 2 != 0) fail("clipboard_file_list_invalid");
        for (std::size_t p = names; p + 4 <= size && !terminated; p += 2)
            terminated = block[p] == 0 && block[p + 1] == 0 && block[p + 2] == 0 && block[p + 3] == 0;
    } else {
        for (std::size_t p = names; p + 2 <= size && !terminated; ++p) terminated = block[p] == 0 && block[p + 1] == 0;
    }
    if (!terminated) fail("clipboard_file_list_invalid");
    // The index 0xFFFFFFFF asks for the number of files instead of a name.
    const std::uint32_t count = clip.dragQueryFile(block, 0xFFFFFFFF, nullptr, 0);
    if (count < 1 || count > kMaxListedFiles) fail("clipboard_file_count_limit");
    std::vector<std::u16string> paths;
    paths.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Without a buffer the call returns the length, not counting the terminator. The buffer
        // therefore gets one unit more, which is cut off again after the copy.
        const std::uint32_t length = clip.dragQueryFile(block, i, nullptr, 0);
        if (length < 1 || length > kMaxPathUnits) fail("clipboard_file_path_invalid");
        std::u16string path(length + 1, u'\0');
        if (clip.dragQueryFile(block, i, path.data(), length + 1) != length) fail("clipboard_file_path_invalid");
        path.resize(length);
        if (!isAbsolute(path)) fail("clipboard_file_path_invalid");
        paths.push_back(std::move(path));
    }
    return paths;
}

// Reads a count, then count + 1 offsets, where the first leads to the parent folder's ID list and
// the others to the items. A bad count throws; lists that are damaged or have no usable path give
// an empty result, which readSnapshot treats as no file list.
std::vector<std::u16string> parseShellIdList(const ClipboardSystemAccess& clip, std::span<const std::uint8_t> block,
                                             const std::function<bool(std::u16string_view)>& isAbsolute) {
    const std::size_t size = block.size();
    if (size < 12 || size > kMaxListBlock) return {};
    const std::uint32_t count = u32le(block.data());
    // The header takes 4 bytes for the count and 4 for each of count + 1 offsets, hence 4 * count
    // + 8: two items need at least 16 bytes. The product is taken in 64 bits.
    if (count < 1 || count > kMaxListedFiles || size < std::uint64_t{4} * count + 8)
        fail(count > kMaxListedFiles ? "clipboard_file_count_limit" : "clipboard_file_list_invalid");
    // Each list: its offset and its length including the terminating zero size.
    std::vector<std::span<const std::uint8_t>> lists;
    for (std::uint32_t i = 0; i <= count; ++i) {
        const std::uint32_t offset = u32le(block.data() + 4 + std::size_t{4} * i);
        if (offset >= size) return {};
        std::size_t p = offset;
        for (;;) {
            // p never exceeds size: it starts below it and moves on only by an item size that fits
            // in the rest. The subtraction therefore can't wrap.
            if (size - p < 2) return {};
            const std::uint16_t itemSize = static_cast<std::uint16_t>(block[p] | (block[p + 1] << 8));
            if (itemSize == 0) {
                p += 2;
                break;
            }
            // An item's size includes its own two-byte size field, so 1 is impossible.
            if (itemSize == 1 || itemSize > size - p) return {};
            p += itemSize;
        }
        lists.push_back(block.subspan(offset, p - offset));
    }
    std::vector<std::u16string> paths;
    for (std::uint32_t i = 1; i <= count; ++i) {
        const std::optional<std::u16string> path = clip.idListPath(lists[0], lists[i]);
        // One item without an absolute path, such as something that exists only in the shell,
        // gives up the whole list rather than sending part of the selection.
        if (!path || path->empty() || path->size() > kMaxPathUnits || !isAbsolute(*path)) return {};
        paths.push_back(*path);
    }
    return paths;
}

Snapshot readSnapshot(WindowHandle owner, bool allowText, bool allowFiles, const SnapshotSystem& system) {
    ReadOptions options;
    options.allowText = allowText;
    options.allowFiles = allowFiles;
    return readSnapshot(owner, options, system);
}

// Everything from the opening to the closing of the clipboard happens in the inner block, and the
// slow steps follow after it. The sequence number taken inside ties the two halves together.
Snapshot readSnapshot(WindowHandle owner, const ReadOptions& o, const SnapshotSystem& system) {
    const ClipboardSystemAccess& clip = system.clipboard;
    const LocalFileAccess& files = system.files;
    if (!o.allowText && !o.allowFiles) fail("clipboard_format_not_allowed");
    // Content that this program put on the clipboard is not read back and offered again.
    if (ownDataObjectOnClipboard()) fail("unsupported_clipboard_format");

    Snapshot snapshot;
    std::optional<std::vector<std::uint8_t>> dib;
    bool stage = false;
    {
        ClipboardOpenGuard guard(clip);
        openOwnedClipboard(clip, guard.opened(), owner, 1100);
        if (o.checkSequence && clip.sequenceNumber() != o.expectedSequence) fail("clipboard_changed");
        // Run once on entry and again after the reads. It requires text or an image, no file
        // format, and an unchanged sequence number both times.
        auto textImageCheck = [&] {
            const std::uint32_t mask = formatClasses(clip);
            if (clip.sequenceNumber() != o.expectedSequence) fail("clipboard_changed");
            if ((mask & kFileClasses) != 0 || (mask & (kClassText | kClassImage)) == 0)
                fail("unsupported_clipboard_format");
        };
        if (o.textImageOnly) {
            // These options only make sense together: the check above compares with
            // expectedSequence, and virtual files are just what this mode excludes.
            if (!o.checkSequence || o.stageVirtualFiles) fail("clipboard_invalid_message");
            textImageCheck();
        }
        snapshot.owner = clip.owner();

        if (o.allowFiles) {
            // CF_HDROP comes first, and a broken one is an error. The shell's ID list is consulted
            // only when CF_HDROP is absent, and an unusable one just leaves files empty, so that
            // text or an image can still be taken.
            if (clip.isFormatAvailable(kCfHdrop)) {
                const std::optional<std::uint64_t> size = clip.dataSize(kCfHdrop);
                if (!size || *size < 22 || *size > kMaxListBlock) fail("clipboard_file_list_invalid");
                std::vector<std::uint8_t> block;
                if (!clip.readData(kCfHdrop, block)) fail("clipboard_lock_failed");
                snapshot.files = parseDropFiles(clip, block, files.isAbsolute);
            } else if (registeredAndAvailable(clip, u"Shell IDList Array")) {
                const std::uint32_t format = clip.registerFormat(u"Shell IDList Array");
                const std::optional<std::uint64_t> size = clip.dataSize(format);
                std::vector<std::uint8_t> block;
                if (size && *size >= 1 && *size <= kMaxListBlock && clip.readData(format, block))
                    snapshot.files = parseShellIdList(clip, block, files.isAbsolute);
            }
        }
        // Remembered now, because the list may be moved aside below while the choice between
        // files, text and image still depends on it.
        const bool listTaken = !snapshot.files.empty();
        if (o.allowText && !listTaken && clip.isFormatAvailable(kCfUnicodeText)) {
            snapshot.text = readText(clip);
            if (o.wantHtml) snapshot.html = readHtml(clip, o.maxHtmlBytes);
        }
        // Tries PNG first, then CF_DIBV5, then CF_DIB, each only when the one before gave nothing.
        // A PNG whose size can't be read falls through to the bitmaps. Bitmap bytes are only
        // copied here and converted once the clipboard is closed.
        auto readImage = [&] {
            const std::uint32_t pngFormat = clip.registerFormat(u"PNG");
            if (pngFormat != 0 && clip.isFormatAvailable(pngFormat)) {
                if (auto png = readBlock(clip, pngFormat, kMaxPngBytes)) {
                    std::uint32_t width = 0, height = 0;
                    if (pngSize(*png, width, height)) snapshot.image = PngImage{std::move(*png), width, height};
                }
            }
            if (!snapshot.image && clip.isFormatAvailable(kCfDibV5)) dib = readBlock(clip, kCfDibV5, kMaxDibBlock);
            if (!snapshot.image && !dib && clip.isFormatAvailable(kCfDib)) dib = readBlock(clip, kCfDib, kMaxDibBlock);
        };
        // An image is read only where files are allowed as well; wantImage alone is not enough.
        if (o.wantImage && o.allowFiles) {
            if (listTaken) {
                // A few image files copied together with the picture itself: the picture is
                // preferred, and the file list is put back if no picture could be read.
                if (imageFormatAvailable(clip) && onlyImageFiles(files, snapshot.files)) {
                    std::vector<std::u16string> aside = std::move(snapshot.files);
                    snapshot.files.clear();
                    readImage();
                    if (!snapshot.image && !dib) snapshot.files = std::move(aside);
                }
            } else if (!snapshot.text) {
                readImage();
            }
        }
        const bool nothingRead = snapshot.files.empty() && !snapshot.text && !snapshot.image && !dib;
        if (o.allowFiles && nothingRead &&
            (registeredAndAvailable(clip, u"FileGroupDescriptorW") || registeredAndAvailable(clip, u"Shell IDList Array"))) {
            // Virtual files are staged only on request, and not when the clipboard still carries
            // the sequence number this program published last, as it would then be fetching its
            // own offer.
            if (!o.stageVirtualFiles || !registeredAndAvailable(clip, u"FileGroupDescriptorW") ||
                clip.sequenceNumber() == lastPublishedSequence.load())
                fail("unsupported_clipboard_format");
            stage = true;
        }
        // Tells a caller why nothing was read: content is there but not allowed by the options, or
        // of a kind that was not asked for. An empty clipboard passes through and gives an empty
        // snapshot.
        if (o.explainEmpty && nothingRead && !stage) {
            if (!o.allowFiles && (imageFormatAvailable(clip) || clip.isFormatAvailable(kCfHdrop) ||
                                  registeredAndAvailable(clip, u"Shell IDList Array") ||
                                  registeredAndAvailable(clip, u"FileGroupDescriptorW")))
                fail("clipboard_policy_denied");
            if (!o.allowText && clip.isFormatAvailable(kCfUnicodeText)) fail("clipboard_policy_denied");
            if (o.allowFiles && !o.wantImage && imageFormatAvailable(clip)) fail("unsupported_clipboard_format");
        }
        // Read while the clipboard is still open, so it belongs to the data just collected.
        snapshot.sequence = clip.sequenceNumber();
        if (o.checkSequence && snapshot.sequence != o.expectedSequence) fail("clipboard_changed");
        if (o.textImageOnly) textImageCheck();
    }
    if (stage) {
        std::shared_ptr<StagedSource> staged = stageClipboardFiles(o.staging);
        if (!staged) fail("unsupported_clipboard_format");
        // The clipboard was closed during staging, so something else may have been copied
        // meanwhile. The staged files count only if the number is still the same.
        if (clip.sequenceNumber() != snapshot.sequence) fail("clipboard_changed");
        snapshot.files = staged->topLevelPaths();
        // Kept beside the paths so that the staged copy lives as long as the snapshot;
        // buildSourceTransfer passes it on.
        snapshot.staged = std::move(staged);
    }
    if (dib) {
        try {
            // The bitmap is given back before its PNG is put together.
            snapshot.image = dibToPng(std::move(*dib));
            dib.reset();
        } catch (const std::runtime_error& e) {
            // The size refusal keeps its own reason, while any other runtime_error from the
            // conversion is reported as an unsupported format.
            if (std::string_view(e.what()) == "clipboard_image_too_large") throw;
            fail("unsupported_clipboard_format");
        }
    }
    return snapshot;
}

LocalTree listLocalTree(const std::vector<std::u16string>& paths, const SourceLimits& limits,
                        const LocalFileAccess& files) {
    return TreeWalk(files, limits).run(paths);
}

// Returns null when there is neither text nor an image, or when dropSmall is set and the content
// is small. Both null results come before anything is moved, so the snapshot is then still whole.
std::unique_ptr<SourceOffer> buildContentOffer(const std::string& offerId, Snapshot& snapshot,
                                               const SourceLimits& limits, bool dropSmall) {
    if (offerId.empty()) fail("clipboard_empty");
    auto offer = std::make_unique<SourceOffer>(offerId);
    bool large = false;
    if (snapshot.image && !snapshot.text) {
        checkImage(*snapshot.image);
        offer->setKind("image");
        Item item;
        item.kind = "png";
        item.width = snapshot.image->width;
        item.height = snapshot.image->height;
        // Exactly 8388608 bytes still counts as small.
        large = snapshot.image->png.size() > 8388608;
        if (dropSmall && !large) return nullptr;
        // The PNG moves into the offer: one copy of it while it is offered.
        offer->addContentItem(std::move(item), std::move(snapshot.image->png));
        // A moved-from vector has an unspecified value; clearing it makes the snapshot's image
        // plainly empty.
        snapshot.image->png.clear();
    } else if (!snapshot.text) {
        return nullptr;
    } else {
        Item text = textItem(*snapshot.text, limits);
        // HTML over the limit is left out, and the text is offered alone.
        const bool withHtml = snapshot.html && snapshot.html->size() <= limits.maxRichBytes;
        // Text and HTML are counted together: 600000 and 500000 bytes make 1100000, which is over
        // 1048576 and so large, though neither would be by itself.
        large = text.size + (withHtml ? snapshot.html->size() : 0) > 1048576;
        if (dropSmall && !large) return nullptr;
        // The text and its HTML move into the offer: one copy of each while it is offered.
        offer->setKind("text");
        offer->addContentItem(std::move(text), std::move(snapshot.text->utf8));
        snapshot.text->utf8.clear();
        if (withHtml) {
            Item html;
            html.kind = "html";
            offer->addContentItem(std::move(html), std::move(*snapshot.html));
            snapshot.html->clear();
            // Replaces the kind "text" set above, now that the second item is really there.
            offer->setKind("richtext");
        }
    }
    return offer;
}

// Looks at each walked entry again through an open handle, because time has passed since the walk.
// The identity read here is stored with the item, next to the path it was opened by.
std::unique_ptr<SourceOffer> buildFileOffer(const std::string& offerId, LocalTree tree, const LocalFileAccess& files) {
    if (offerId.empty() || tree.entries.empty()) fail("clipboard_empty");
    auto offer = std::make_unique<SourceOffer>(offerId, files);
    offer->setSelection(tree.tops, tree.skipped);
    for (TreeEntry& entry : tree.entries) {
        std::uint32_t error = 0;
        const LocalFileHandle handle = files.open(entry.sourcePath, LocalOpen::readAttributes, error);
        if (!handle) fail("clipboard_selected_file_unavailable");
        std::uint32_t attributes = 0;
        // Asked of the opened handle, not of the path, so the answer concerns the very object
        // whose identity is read next.
        if (!files.attributeTag(handle, attributes) || (attributes & kAttributeReparsePoint) != 0)
            fail("clipboard_selected_file_unavailable");
        const FileIdentity identity = readFileIdentity(files, handle);
        // A file replaced by a folder of the same name since the walk, or the reverse.
        if (identity.isDirectory != entry.isDirectory) fail("clipboard_selected_file_changed");
        Item item;
        item.kind = entry.isDirectory ? "dir" : "file";
        item.path = entry.path;
        item.attributes = entry.attributes;
        // The size comes from the handle and not from the walk, so it agrees with the identity
        // stored beside it.
        if (!entry.isDirectory) item.size = identity.size;
        offer->addTreeItem(std::move(item), fileTimeToUnixMilliseconds(identity.lastWriteTime),
                           std::move(entry.sourcePath), identity);
    }
    return offer;
}

// Returns null for content that needs no transfer of this kind: files without a folder among them,
// or text without HTML. As in readSnapshot, files come first, then an image, then text.
std::unique_ptr<SourceTransfer> buildSourceTransfer(Snapshot& snapshot, const SourceLimits& limits,
                                                    const LocalFileAccess& files) {
    auto transfer = std::make_unique<SourceTransfer>(files);
    // Done first, so that a staged copy stays on disk for as long as the transfer that reads from
    // it.
    transfer->setKeepAlive(snapshot.staged);
    if (!snapshot.files.empty()) {
        bool anyFolder = false;
        for (const std::u16string& path : snapshot.files) {
            // Attributes that can't be read count as "not a folder" here; if another path is a
            // folder, the walk below refuses the unreadable one.
            const std::optional<std::uint32_t> attributes = files.attributes(path, false);
            anyFolder = anyFolder || (attributes && (*attributes & kAttributeDirectory) != 0);
        }
        if (!anyFolder) return nullptr;
        LocalTree tree = listLocalTree(snapshot.files, limits, files);
        transfer->setTree(std::move(tree.entries), tree.tops, tree.skipped, tree.totalBytes);
        return transfer;
    }
    if (snapshot.image) {
        checkImage(*snapshot.image);
        Item item;
        item.kind = "png";
        item.size = snapshot.image->png.size();
        item.width = snapshot.image->width;
        item.height = snapshot.image->height;
        std::vector<std::vector<std::uint8_t>> contents;
        contents.push_back(std::move(snapshot.image->png));  // one copy of it while it is sent
        snapshot.image->png.clear();
        transfer->setContent("image", {item}, std::move(contents));
        return transfer;
    }
    if (!snapshot.text || !snapshot.html) return nullptr;
    std::vector<Item> items;
    std::vector<std::vector<std::uint8_t>> contents;
    items.push_back(textItem(*snapshot.text, limits));
    // The text and its HTML move into the transfer: one copy of each while it is sent.
    contents.push_back(std::move(snapshot.text->utf8));
    snapshot.text->utf8.clear();
    // HTML over the limit is dropped, but the kind stays "richtext" with the text as its only
    // item, a form PullOffer::createContent accepts.
    if (snapshot.html->size() <= limits.maxRichBytes) {
        Item html;
        html.kind = "html";
        html.size = snapshot.html->size();
        items.push_back(std::move(html));
        contents.push_back(std::move(*snapshot.html));
        snapshot.html->clear();
    }
    transfer->setContent("richtext", std::move(items), std::move(contents));
    return transfer;
}

}  // namespace host::clipboard
