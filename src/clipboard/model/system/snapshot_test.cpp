/*
 * Exercises snapshot reads, local tree listings, content offers and source transfers against an
 * in-memory clipboard and file system, so the real clipboard is never touched. Most tests place
 * blocks on the fake clipboard through a Reader, call readSnapshot with chosen ReadOptions, and
 * compare either the resulting Snapshot or the text of the thrown error. The later tests skip the
 * clipboard: they hand paths or a hand-built Snapshot to listLocalTree, buildContentOffer or
 * buildSourceTransfer. Within a test the steps share state, so a block, option or counter set
 * earlier still applies unless a later line replaces it.
 */
#include "clipboard/model/system/snapshot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "clipboard/model/formats/cf_html.h"
#include "clipboard/model/system/clipboard_open.h"
#include "clipboard/model/system/clipboard_testing.h"
#include "clipboard/model/formats/file_names.h"
#include "clipboard/model/formats/images_testing.h"
#include "clipboard/model/files/local_files_testing.h"
#include "foundation/text/text.h"

namespace host::clipboard {
namespace {

using testing::FakeClipboard;
using testing::MemoryFiles;

constexpr WindowHandle kOwner = 1;

// Turns a call into its error text, so a refusal can be compared as a string. An empty result
// means nothing was thrown. Exceptions not derived from std::runtime_error pass through and fail
// the test.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }
// A text as a read of the clipboard gives it (ASCII here: one byte per unit).
ClipboardText textOf(const std::string& ascii) { return ClipboardText{bytesOf(ascii), ascii.size()}; }

// A CF_HTML document around a fragment, with its offsets.
std::vector<std::uint8_t> cfHtmlOf(const std::string& fragment) {
    // The offsets count from the start of the document. The header is 105 bytes because each
    // number is padded to ten digits, and the 32 bytes of opening markup put the fragment at 137.
    // It ends at 137 + n, and 32 bytes of closing markup end the document at 169 + n. Changing any
    // literal text here means recomputing all four numbers.
    const std::size_t n = fragment.size();
    char header[160];
    std::snprintf(header, sizeof header,
                  "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:%010zu\r\nStartFragment:0000000137\r\nEndFragment:%010zu\r\n",
                  static_cast<std::size_t>(169 + n), static_cast<std::size_t>(137 + n));
    return bytesOf(std::string(header) + "<html><body><!--StartFragment-->" + fragment + "<!--EndFragment--></body></html>");
}

// A fake clipboard and file system with the calls that read them. Tests alter clip or files
// between reads, and the next read works on the altered state.
struct Reader {
    FakeClipboard clip;
    MemoryFiles files;
    SnapshotSystem system() { return SnapshotSystem{clip.access(), files.access()}; }
    Snapshot read(const ReadOptions& o) { return readSnapshot(kOwner, o, system()); }
    // Discards the snapshot and keeps just the error text, "" when the read succeeds.
    std::string fails(const ReadOptions& o) {
        return failure([&] { read(o); });
    }
};

// Allows text and files and asks for HTML and images. The sequence check, the text-and-image
// restriction and virtual file staging keep their defaults, so a test that needs one sets it on
// the returned copy.
ReadOptions everything() {
    ReadOptions o;
    o.allowText = o.allowFiles = o.wantHtml = o.wantImage = true;
    return o;
}

std::vector<std::uint8_t> dropOf(std::vector<std::u16string> paths) { return testing::dropFiles(paths); }

TEST(ClipboardSnapshot, DropFileLists) {
    Reader r;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> block;
        std::string reason;
    };
    std::vector<std::uint8_t> pFiles19 = dropOf({u"C:\\a"});
    // The first field of the block is the offset of the names. The header takes 20 bytes, so 19
    // points inside it.
    pFiles19[0] = 19;
    std::vector<std::uint8_t> odd = dropOf({u"C:\\a"});
    odd.push_back(0);
    std::vector<std::uint8_t> unterminated = dropOf({u"C:\\a"});
    // Four bytes are the two UTF-16 zero units that close the list. The x added after them keeps
    // the byte count even, so this case is refused for its missing end and not for an odd length.
    unterminated.resize(unterminated.size() - 4);
    unterminated.push_back('x');
    unterminated.push_back(0);
    const Case cases[] = {
        {"no file", dropOf({}), "clipboard_file_count_limit"},
        {"names at offset 19", pFiles19, "clipboard_file_list_invalid"},
        {"odd byte count", odd, "clipboard_file_list_invalid"},
        {"no terminating pair", unterminated, "clipboard_file_list_invalid"},
        {"relative path", dropOf({u"C:\\a", u"b.txt"}), "clipboard_file_path_invalid"},
        {"drive without separator", dropOf({u"C:b"}), "clipboard_file_path_invalid"},
        {"a block of 21 bytes", std::vector<std::uint8_t>(21, 0), "clipboard_file_list_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        r.clip.set(kCfHdrop, c.block);
        EXPECT_EQ(r.fails(everything()), c.reason);
    }
    r.clip.set(kCfHdrop, dropOf({u"C:\\a.txt", u"\\\\server\\share\\b"}));
    EXPECT_EQ(r.read(everything()).files, (std::vector<std::u16string>{u"C:\\a.txt", u"\\\\server\\share\\b"}));
    // The valid list from the read above is still in place, so this error can come only from the
    // failed lock.
    r.clip.lockFailures = {kCfHdrop};
    EXPECT_EQ(r.fails(everything()), "clipboard_lock_failed");
}

TEST(ClipboardSnapshot, TwoHundredThousandFilesAreTheLimit) {
    Reader r;
    // The same path repeated is enough, because duplicates are counted one by one. One more entry
    // makes 200001 and is refused.
    std::vector<std::u16string> paths(200000, u"C:\\f");
    r.clip.set(kCfHdrop, dropOf(paths));
    EXPECT_EQ(r.read(everything()).files.size(), 200000u);
    paths.push_back(u"C:\\g");
    r.clip.set(kCfHdrop, dropOf(paths));
    EXPECT_EQ(r.fails(everything()), "clipboard_file_count_limit");
}

TEST(ClipboardSnapshot, ShellIdListWhenThereIsNoDropList) {
    Reader r;
    const std::uint32_t format = r.clip.format(u"Shell IDList Array");
    r.clip.set(format, testing::shellIdList({u"C:"}, {{u"docs", u"a.txt"}, {u"b.txt"}}));
    EXPECT_EQ(r.read(everything()).files, (std::vector<std::u16string>{u"C:\\docs\\a.txt", u"C:\\b.txt"}));
    std::vector<std::uint8_t> bad = testing::shellIdList({u"C:"}, {{u"x"}});
    // The block opens with a 4-byte count followed by 4-byte offsets, the parent's first, so byte
    // 8 is the low byte of the first child's offset.
    bad[8] = 0xFF;  // the child's offset outside the block: no list, the read goes on
    r.clip.set(format, bad);
    r.clip.setText(u"t");
    const Snapshot s = r.read(everything());
    EXPECT_TRUE(s.files.empty());
    EXPECT_EQ(s.text->utf8, bytesOf("t"));
}

TEST(ClipboardSnapshot, WhichFormatWins) {
    {
        Reader r;
        r.clip.set(kCfHdrop, dropOf({u"C:\\a.txt"}));
        r.clip.setText(u"text");
        const Snapshot s = r.read(everything());
        EXPECT_EQ(s.files.size(), 1u);
        EXPECT_FALSE(s.text);
    }
    {
        Reader r;
        r.clip.setText(u"text");
        r.clip.set(r.clip.format(u"HTML Format"), cfHtmlOf("<b>b</b>"));
        const auto dib = testing::buildDibBlock(testing::dibCases()[5].dib);
        r.clip.set(kCfDib, dib);
        const Snapshot s = r.read(everything());
        EXPECT_EQ(s.text->utf8, bytesOf("text"));
        ASSERT_TRUE(s.html);
        EXPECT_NE(std::string(s.html->begin(), s.html->end()).find("<b>b</b>"), std::string::npos);
        EXPECT_FALSE(s.image);
    }
    {
        // Three image files beside a PNG: the image wins. A folder named like an image does not count.
        Reader r;
        const auto dib = testing::buildDibBlock(testing::dibCases()[5].dib);
        const PngImage png = dibToPng(dib.data(), dib.size());
        r.clip.set(r.clip.format(u"PNG"), png.png);
        r.files.add(u"C:\\a.png", "");
        // An upper-case extension and a stream suffix after the name both still count as image
        // files.
        r.files.add(u"C:\\b.PNG", "");
        r.files.add(u"C:\\c.jpeg:stream", "");
        r.clip.set(kCfHdrop, dropOf({u"C:\\a.png", u"C:\\b.PNG", u"C:\\c.jpeg:stream"}));
        Snapshot s = r.read(everything());
        EXPECT_TRUE(s.files.empty());
        ASSERT_TRUE(s.image);
        EXPECT_EQ(s.image->png, png.png);
        r.files.addFolder(u"C:\\d.png");
        // The PNG block is still on the clipboard and a.png alone would count as an image, so it
        // is the folder that keeps the list.
        r.clip.set(kCfHdrop, dropOf({u"C:\\a.png", u"C:\\d.png"}));
        s = r.read(everything());
        EXPECT_EQ(s.files.size(), 2u);
        EXPECT_FALSE(s.image);
        r.clip.set(kCfHdrop, dropOf({u"C:\\a.png", u"C:\\a.png", u"C:\\a.png", u"C:\\a.png", u"C:\\a.png"}));
        s = r.read(everything());
        EXPECT_EQ(s.files.size(), 5u) << "five image files stay a list";
    }
    {
        // A PNG block whose header reports a width of 0 is dropped; CF_DIBV5 is used.
        Reader r;
        // After the 8-byte signature come the chunk length 13, the chunk name, a width of 0 and a
        // height of 1.
        std::vector<std::uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                         0, 0, 0, 0, 0, 0, 0, 1};
        png.resize(64, 0);
        r.clip.set(r.clip.format(u"PNG"), png);
        r.clip.set(kCfDibV5, buildDibV5(std::vector<std::uint8_t>{9, 8, 7, 255}, 1, 1));
        const Snapshot s = r.read(everything());
        ASSERT_TRUE(s.image);
        // The result is compared in blue, green, red, alpha order. These values differ from the
        // rejected PNG's zeros, which shows the pixel came from the CF_DIBV5 block.
        EXPECT_EQ(pngToBgra(s.image->png, 1, 1), (std::vector<std::uint8_t>{9, 8, 7, 255}));
    }
}

TEST(ClipboardSnapshot, TextBlocks) {
    struct Case {
        const char* name;
        std::uint64_t size;
        std::vector<std::uint8_t> bytes;
        std::string reason;
    };
    // The first size is 128 MiB plus 2 bytes, and the next even size is refused. An empty reason
    // means that the read succeeds. The last case has the high surrogate D800 followed by a plain
    // letter.
    const Case cases[] = {
        {"134217730 bytes pass the size check", 134217730, {'a', 0, 0, 0}, ""},
        {"134217732 bytes are too large", 134217732, {'a', 0, 0, 0}, "clipboard_text_too_large"},
        {"3 bytes", 3, {'a', 0, 0}, "clipboard_text_too_large_or_invalid"},
        {"no zero unit", 4, {'a', 0, 'b', 0}, "clipboard_text_not_terminated"},
        {"unpaired surrogate", 6, {0x00, 0xD8, 'a', 0, 0, 0}, "clipboard_invalid_unicode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r;
        // The size is given apart from the bytes, so a case can claim 128 MiB while supplying four
        // bytes.
        r.clip.setSized(kCfUnicodeText, c.size, c.bytes);
        EXPECT_EQ(r.fails(everything()), c.reason);
    }
    // The UTF-8 is made from the block itself: the compiler's own UTF-8 of the same text is the
    // truth, and the units are the block's up to its zero unit.
    Reader r;
    // Little-endian units: a, 00E9, 20AC, the pair D83D DE00, the zero unit, then a z that must
    // not be read. That leaves 5 units, with the surrogate pair counting as two, and 1 + 2 + 3 + 4
    // = 10 bytes of UTF-8.
    r.clip.set(kCfUnicodeText, {'a', 0, 0xE9, 0, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE, 0, 0, 'z', 0});
    const Snapshot s = r.read(everything());
    ASSERT_TRUE(s.text);
    const std::string utf8 = reinterpret_cast<const char*>(u8"a\u00e9\u20ac\U0001F600");
    EXPECT_EQ(s.text->utf8, bytesOf(utf8));
    EXPECT_EQ(s.text->units, 5u);
}

TEST(ClipboardSnapshot, HtmlIsBoundedAndNeverFailsTheRead) {
    Reader r;
    r.clip.setText(u"t");
    const std::vector<std::uint8_t> html = cfHtmlOf("<i>x</i>");
    ReadOptions o = everything();
    // The 8-byte fragment makes a block of 177 bytes. A limit of 176 accepts it; 175 drops the
    // HTML without raising an error.
    o.maxHtmlBytes = html.size() - 1;  // the block may be maxHtmlBytes + 1 bytes
    r.clip.set(r.clip.format(u"HTML Format"), html);
    EXPECT_TRUE(r.read(o).html);
    o.maxHtmlBytes = html.size() - 2;
    EXPECT_FALSE(r.read(o).html);
    r.clip.set(r.clip.format(u"HTML Format"), bytesOf("Version:0.9\r\nbroken"));
    const Snapshot s = r.read(everything());
    EXPECT_FALSE(s.html);
    EXPECT_EQ(s.text->utf8, bytesOf("t"));
}

TEST(ClipboardSnapshot, PolicyAndRefusals) {
    Reader r;
    r.clip.set(kCfDib, testing::buildDibBlock(testing::dibCases()[5].dib));
    // The clipboard holds just a bitmap, so a read allowing text alone finds nothing it may
    // return. Whether that gives an empty snapshot or an error depends on explainEmpty.
    ReadOptions textOnly;
    textOnly.allowText = true;
    EXPECT_TRUE(r.read(textOnly).files.empty()) << "without explanation an empty snapshot";
    textOnly.explainEmpty = true;
    EXPECT_EQ(r.fails(textOnly), "clipboard_policy_denied");
    ReadOptions filesNoImage;
    filesNoImage.allowFiles = true;
    filesNoImage.explainEmpty = true;
    EXPECT_EQ(r.fails(filesNoImage), "unsupported_clipboard_format");
    // With neither text nor files allowed the read is refused outright, without explainEmpty being
    // set here.
    EXPECT_EQ(r.fails(ReadOptions{}), "clipboard_format_not_allowed");

    r.clip.failOpens = 1000;
    // The counter includes the opens of the reads above, so it is cleared first. The first attempt
    // comes before any pause: 50 pauses give 51 opens, and 10 * 10 + 40 * 25 = 1100 ms.
    r.clip.opens = 0;
    EXPECT_EQ(r.fails(everything()), "clipboard_busy");
    EXPECT_EQ(r.clip.opens, 51) << "1100 ms: 10 pauses of 10 ms, then 40 of 25 ms";
    EXPECT_EQ(lastFailureDetail & 0xFFFF, 5u);
    r.clip.failOpens = 0;
    EXPECT_EQ(failure([&] { readSnapshot(9, everything(), r.system()); }), "clipboard_owner_unavailable");

    // The check is set through a free function and not through the Reader, so it outlives this
    // test's objects. It has to be cleared again, or later reads in the same process would still
    // meet it.
    setOwnDataObjectCheck([] { return true; });
    EXPECT_EQ(r.fails(everything()), "unsupported_clipboard_format");
    setOwnDataObjectCheck(nullptr);
}

TEST(ClipboardSnapshot, ConditionalReads) {
    Reader r;
    r.clip.setText(u"t");
    ReadOptions o = everything();
    o.textImageOnly = true;
    o.checkSequence = true;
    o.expectedSequence = r.clip.sequence;
    EXPECT_EQ(r.read(o).text->utf8, bytesOf("t"));
    o.expectedSequence = r.clip.sequence + 1;
    EXPECT_EQ(r.fails(o), "clipboard_changed");
    o.expectedSequence = r.clip.sequence;
    // The sequence matches here, so the refusal comes from combining staging with textImageOnly.
    o.stageVirtualFiles = true;
    EXPECT_EQ(r.fails(o), "clipboard_invalid_message");
    o.stageVirtualFiles = false;
    r.clip.set(kCfHdrop, dropOf({u"C:\\a"}));
    // Taken again after the new block, so a stale number cannot cause the failure. The text is
    // still on the clipboard, yet the drop list makes a textImageOnly read refuse.
    o.expectedSequence = r.clip.sequence;
    EXPECT_EQ(r.fails(o), "unsupported_clipboard_format");
    // A change while the text is read is caught at the end.
    Reader moving;
    moving.clip.setText(u"t");
    moving.clip.sequenceAfterReads = {kCfUnicodeText};
    ReadOptions m = everything();
    m.checkSequence = true;
    m.expectedSequence = moving.clip.sequence;
    EXPECT_EQ(moving.fails(m), "clipboard_changed");
}

TEST(ClipboardSnapshot, VirtualFilesAreStagedOnlyWhenAsked) {
    Reader r;
    // The block is only a count of 1 with no descriptor behind it. That suffices, as both reads
    // below fail for other reasons.
    r.clip.set(r.clip.format(u"FileGroupDescriptorW"), {1, 0, 0, 0});
    ReadOptions o = everything();
    EXPECT_EQ(r.fails(o), "unsupported_clipboard_format");
    o.stageVirtualFiles = true;
    EXPECT_EQ(r.fails(o), "clipboard_transfer_parent_not_absolute");  // no staging folder given
}

// Limits roomy enough for the small trees below; a test copies them and narrows one field. The
// values are positional, so they must follow the field order of SourceLimits.
SourceLimits wideLimits() { return SourceLimits{128, 1u << 30, 1u << 30, 1u << 20, 10000, 32, 160, 8388608}; }

TEST(ClipboardSnapshot, ListingATree) {
    MemoryFiles fs;
    fs.addFolder(u"C:\\x\\Docs");
    fs.add(u"C:\\x\\Docs\\b", "1");
    fs.add(u"C:\\x\\Docs\\ab", "22");
    fs.add(u"C:\\x\\Docs\\A", "333");
    fs.add(u"C:\\x\\Docs\\_u", "");
    fs.add(u"C:\\x\\Docs\\link", "");
    fs.at(u"C:\\x\\Docs\\link").link = true;
    fs.addFolder(u"C:\\y\\docs");
    fs.add(u"C:\\y\\a.txt", "a");
    fs.add(u"C:\\z\\a.txt", "b");
    const LocalTree tree = listLocalTree({u"C:\\x\\Docs", u"C:\\y\\docs", u"C:\\y\\a.txt", u"C:\\z\\a.txt"}, wideLimits(),
                                         fs.access());
    std::vector<std::u16string> paths;
    for (const TreeEntry& e : tree.entries) paths.push_back(e.path);
    // Names sort as if upper-cased: A, AB, B, then the underscore, whose code lies after the
    // upper-case letters but before the lower-case ones. Top names that differ only in case also
    // collide, so docs becomes "docs (2)"; for a file the number goes before the extension.
    EXPECT_EQ(paths, (std::vector<std::u16string>{u"Docs", u"Docs\\A", u"Docs\\ab", u"Docs\\b", u"Docs\\_u",
                                                  u"docs (2)", u"a.txt", u"a (2).txt"}));
    EXPECT_EQ(tree.tops, 4u);
    // Four files in Docs plus the two a.txt make 6. The link is counted as skipped and has no
    // entry. The bytes are 3 + 2 + 1 + 0 + 1 + 1 = 8.
    EXPECT_EQ(tree.files, 6u);
    EXPECT_EQ(tree.skipped, 1u);
    EXPECT_EQ(tree.totalBytes, 8u);
    EXPECT_EQ(tree.entries[0].sourcePath, u"C:\\x\\Docs");
    EXPECT_EQ(tree.entries[1].sourcePath, u"C:\\x\\Docs\\A");

    EXPECT_EQ(failure([&] { listLocalTree({u"C:\\x\\Docs\\link"}, wideLimits(), fs.access()); }),
              "unsupported_clipboard_format");
    EXPECT_EQ(failure([&] { listLocalTree({}, wideLimits(), fs.access()); }), "clipboard_empty");
    SourceLimits small = wideLimits();
    // Docs and its four files make 5 entries, and folders count too. Their contents add up to 6
    // bytes, one more than the total limit of 5 tried next.
    small.maxEntries = 3;
    EXPECT_EQ(failure([&] { listLocalTree({u"C:\\x\\Docs"}, small, fs.access()); }), "clipboard_entry_count_limit");
    small = wideLimits();
    small.maxTotalBytes = 5;
    EXPECT_EQ(failure([&] { listLocalTree({u"C:\\x\\Docs"}, small, fs.access()); }), "clipboard_total_size_limit");
    small = wideLimits();
    small.maxFiles = 1;
    EXPECT_EQ(failure([&] { listLocalTree({u"C:\\y\\a.txt", u"C:\\z\\a.txt"}, small, fs.access()); }),
              "clipboard_file_count_limit");
}

TEST(ClipboardSnapshot, DepthAndPathLimits) {
    MemoryFiles fs;
    fs.addFolder(u"C:\\d1");
    fs.addFolder(u"C:\\d1\\d2");
    fs.addFolder(u"C:\\d1\\d2\\d3");
    SourceLimits limits = wideLimits();
    // The top folder itself is level 1, so d3 sits at level 3.
    limits.maxDepth = 3;
    EXPECT_EQ(listLocalTree({u"C:\\d1"}, limits, fs.access()).entries.size(), 3u);
    limits.maxDepth = 2;
    EXPECT_EQ(failure([&] { listLocalTree({u"C:\\d1"}, limits, fs.access()); }), "clipboard_depth_limit");

    // A relative path of exactly the limit passes; one unit more is too long.
    const std::u16string name(150, u'n');
    fs.addFolder(u"C:\\p");
    fs.add(u"C:\\p\\" + name, "");
    limits = wideLimits();
    limits.maxPathChars = 152;  // "p\" + 150
    EXPECT_NO_THROW(listLocalTree({u"C:\\p"}, limits, fs.access()));
    limits.maxPathChars = 151;
    // failure() would keep only the message, and this test also needs the length and limit carried
    // by the exception.
    try {
        listLocalTree({u"C:\\p"}, limits, fs.access());
        FAIL() << "accepted";
    } catch (const PathTooLongError& e) {
        EXPECT_EQ(e.length, 152u);
        EXPECT_EQ(e.limit, 151u);
    }
}

TEST(ClipboardSnapshot, ContentOffersAreForLargeContent) {
    // Same values as wideLimits() except the fourth, which is 1 << 24 instead of 1 << 20.
    const SourceLimits limits{128, 1u << 30, 1u << 30, 1u << 24, 10000, 32, 160, 8388608};
    Snapshot s;
    // Exactly 1048576 bytes yields no offer; one byte more does. Below, 1048000 bytes of text and
    // 1000 of HTML are each under that mark, but their sum of 1049000 is over it.
    s.text = textOf(std::string(1048576, 'a'));
    EXPECT_EQ(buildContentOffer("r", s, limits, true), nullptr);
    s.text = textOf(std::string(1048577, 'a'));
    auto offer = buildContentOffer("r", s, limits, true);
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(offer->kind(), "text");
    EXPECT_EQ(offer->items()[0].textUnits, 1048577u);
    s.text = textOf(std::string(1048000, 'a'));
    s.html = std::vector<std::uint8_t>(1000, 'h');
    offer = buildContentOffer("r", s, limits, true);
    ASSERT_NE(offer, nullptr) << "text and HTML count together";
    EXPECT_EQ(offer->kind(), "richtext");
    s = Snapshot{};
    // Images have their own mark: 8388608 bytes of PNG yields no offer, and the byte appended next
    // tips it over.
    s.image = PngImage{std::vector<std::uint8_t>(8388608, 1), 10, 10};
    EXPECT_EQ(buildContentOffer("r", s, limits, true), nullptr);
    s.image->png.push_back(1);
    offer = buildContentOffer("r", s, limits, true);
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(offer->items()[0].kind, "png");
    EXPECT_EQ(failure([&] { buildContentOffer("", s, limits, false); }), "clipboard_empty");
    s.image->width = 0;
    EXPECT_EQ(failure([&] { buildContentOffer("r", s, limits, false); }), "clipboard_image_too_large");
    Snapshot big;
    big.text = textOf(std::string(10, 'a'));
    SourceLimits tiny = limits;
    // Ten bytes against a limit of 9. The text is far below the size that earns an offer, so it is
    // this limit that refuses it.
    tiny.maxTextBytes = 9;
    EXPECT_EQ(failure([&] { buildContentOffer("r", big, tiny, false); }), "clipboard_text_too_large");
}

TEST(ClipboardSnapshot, PushedTransfers) {
    MemoryFiles fs;
    fs.add(u"C:\\only.txt", "x");
    Snapshot flat;
    flat.files = {u"C:\\only.txt"};
    EXPECT_EQ(buildSourceTransfer(flat, wideLimits(), fs.access()), nullptr) << "a flat list is no tree";
    Snapshot text;
    text.text = textOf("plain");
    EXPECT_EQ(buildSourceTransfer(text, wideLimits(), fs.access()), nullptr);
    text.html = std::vector<std::uint8_t>{'<', 'b', '>'};
    auto rich = buildSourceTransfer(text, wideLimits(), fs.access());
    ASSERT_NE(rich, nullptr);
    EXPECT_EQ(rich->kind(), "richtext");
    EXPECT_EQ(rich->itemCount(), 2u);
    // Five bytes of text and three of HTML.
    EXPECT_EQ(rich->totalBytes(), 8u);
    EXPECT_EQ(rich->readChunk(0, 0, 3), bytesOf("pla"));
    // Chunks must follow on from each other: offset 0 has been read, so asking for it again is
    // refused. Neither this refusal nor the early finish below spoils the transfer, which
    // continues at offset 3.
    EXPECT_EQ(failure([&] { rich->readChunk(0, 0, 3); }), "clipboard_chunk_out_of_order_or_bounds");
    EXPECT_EQ(failure([&] { rich->finishItem(0); }), "clipboard_file_not_complete");
    // Three bytes are asked for but two remain, so the last chunk comes back short. Once the item
    // is read to its end, finishing it returns the SHA-256 of the whole text.
    EXPECT_EQ(rich->readChunk(0, 3, 3), bytesOf("in"));
    EXPECT_EQ(rich->finishItem(0), host::sha256Hex("plain"));
}

}  // namespace
}  // namespace host::clipboard
