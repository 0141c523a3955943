/*
 * Checks that the viewport change's two texts survive a round trip and that their readers refuse
 * altered input. The settings tests build a block from a fixed original, parse it back against
 * that same original, then damage one spot at a time. The journal tests do the same with a
 * snapshot that has two owned displays, one foreign display and display paths linked to the owned
 * ones. Failures are compared by the text of the thrown runtime_error, with an empty string
 * standing for success. The tests share just constant text and helper functions, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "display-helper/viewport_files.h"
#include "foundation/platform/program_runner_testing.h"

namespace display_helper {
namespace {

// The closing resolutions tag occurs once and is indented by four spaces; the expected block
// position depends on both. Width and height stand on separate lines here but on one line in the
// block, so a search for "<width>1920</width><height>1200" can hit only the block.
const std::string kOriginal =
    "<?xml version='1.0' encoding='utf-8'?>\n<vdd_settings>\n    <resolutions>\n        <resolution>\n"
    "            <width>1920</width>\n            <height>1080</height>\n            <refresh_rate>60</refresh_rate>\n"
    "        </resolution>\n    </resolutions>\n</vdd_settings>\n";

// Turns an action's outcome into a string that a table can hold: the runtime_error's text, or ""
// when nothing is thrown. Other exception types pass through and fail the test, so they can't be
// mistaken for a code.
std::string codeOf(const std::function<void()>& action) {
    try {
        action();
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// Changes only the first occurrence, so the searched text must be long enough to land on the
// intended spot. If it is missing, the expectation names it and the replace call then throws
// out_of_range, so a case can't pass on unaltered text.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(ViewportModesBlock, WritesTheBlockInFrontOfTheIndentedEnd) {
    // The block goes directly in front of the closing tag, not at the start of its line. The tag's
    // four spaces therefore end up before the begin comment, and the tag itself follows the end
    // comment without indentation.
    const std::string settings = buildViewportSettings(kOriginal, {{2560, 1440, 60}, {1366, 768, 60}});
    EXPECT_NE(settings.find("    <!-- Zorvane viewport modes begin -->\n"
                            "<resolution><width>2560</width><height>1440</height><refresh_rate>60</refresh_rate></resolution>\n"
                            "<resolution><width>1366</width><height>768</height><refresh_rate>60</refresh_rate></resolution>\n"
                            "<!-- Zorvane viewport modes end -->\n</resolutions>\n"),
              std::string::npos)
        << settings;
    // With no modes the result must equal the original byte for byte, and the same unchanged text
    // reads back as an empty list.
    EXPECT_EQ(buildViewportSettings(kOriginal, {}), kOriginal);
    EXPECT_EQ(parseViewportModesBlock(kOriginal, settings), (std::vector<ViewportMode>{{2560, 1440, 60}, {1366, 768, 60}}));
    EXPECT_EQ(parseViewportModesBlock(kOriginal, kOriginal), std::vector<ViewportMode>{});

    if (host::runningUnderWine()) return;
    // xmllint, an outside XML reader, must still take the file.
    const auto file = std::filesystem::temp_directory_path() / ("vdd_settings_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".xml");
    // Binary mode keeps the line ends as built. The temporary stream is destroyed at the end of
    // this statement, which flushes and closes the file before xmllint opens it.
    std::ofstream(file, std::ios::binary) << settings;
    const host::ProgramRun lint = host::runProgram("/usr/bin/xmllint", {"--noout", file.string()});
    std::filesystem::remove(file);
    EXPECT_EQ(lint.exitCode, 0) << lint.err;
}

TEST(ViewportModesBlock, ReaderAcceptsOnlyWhatTheWriterMakes) {
    const std::string good = buildViewportSettings(kOriginal, {{1920, 1200, 60}});
    const std::string line = viewportModeLine({1920, 1200, 60});
    struct Case {
        const char* name;
        std::string current;
        std::string error;
    };
    // Each case changes one detail of a good text that holds the single mode 1920 x 1200. Two
    // marker lines with nothing between them are refused, although a text with no block at all
    // reads as no modes. A changed byte outside the block counts as well, because the reader
    // compares the whole text with what the writer would make.
    const Case cases[] = {
        {"as written", good, ""},
        {"carriage return", replaced(good, "</resolution>\n<!-- Zorvane viewport modes end", "</resolution>\r\n<!-- Zorvane viewport modes end"),
         "viewport_settings_modified_externally"},
        {"leading zero", replaced(good, "<width>1920</width><height>1200", "<width>01920</width><height>1200"),
         "viewport_settings_modified_externally"},
        {"extra space", replaced(good, "<resolution><width>1920</width><height>1200", "<resolution> <width>1920</width><height>1200"),
         "viewport_settings_modified_externally"},
        {"upper-case tag", replaced(good, "<resolution><width>1920</width><height>1200", "<Resolution><width>1920</width><height>1200"),
         "viewport_settings_modified_externally"},
        {"changed byte outside", replaced(good, "utf-8", "UTF-8"), "viewport_settings_modified_externally"},
        {"empty block", replaced(good, line, ""), "viewport_settings_modified_externally"},
        {"no end line", replaced(good, "<!-- Zorvane viewport modes end -->\n", ""), "viewport_settings_modified_externally"},
        {"width 3842", replaced(good, "<width>1920</width><height>1200", "<width>3842</width><height>1200"),
         "invalid_resize_arguments"},
        {"refresh 59", replaced(good, "<refresh_rate>60</refresh_rate></resolution>\n<!--", "<refresh_rate>59</refresh_rate></resolution>\n<!--"),
         "invalid_resize_arguments"},
        {"nine digits", replaced(good, "<width>1920</width><height>1200", "<width>000001920</width><height>1200"),
         "viewport_settings_modified_externally"},
        {"odd width", replaced(good, "<width>1920</width><height>1200", "<width>1921</width><height>1200"),
         "invalid_viewport_arguments"},
        {"invalid UTF-8", replaced(good, "<width>1920</width><height>1200", "<width>19\xFF</width><height>1200"),
         "viewport_invalid_utf8"},
        {"same mode twice", replaced(good, line, line + line), "viewport_mode_limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codeOf([&] { parseViewportModesBlock(kOriginal, c.current); }), c.error);
    }
    // The original is checked even when there are no modes to insert: two closing tags are refused
    // here, and none at all in the next line.
    EXPECT_EQ(codeOf([&] { buildViewportSettings(kOriginal + "</resolutions>", {}); }), "viewport_original_settings_invalid");
    EXPECT_EQ(codeOf([&] { buildViewportSettings("<x/>", {}); }), "viewport_original_settings_invalid");
}

TEST(ViewportModesBlock, ThirtyThirdModeEvictsTheOldestUnused) {
    std::vector<ViewportMode> modes;
    // Fills the list to its limit with 400, 402, 404 and so on up to 462, all 300 high. Distinct
    // widths make it visible which entry was evicted.
    for (std::uint32_t i = 0; i < 32; ++i) modes.push_back({400 + 2 * i, 300, 60});
    // Only 400 x 300 is in use. The search from the front must therefore step over index 0 and
    // drop 402 x 300, which moves 404 x 300 to index 1.
    const std::vector<AttachedDisplay> inUse = {{u"\\\\.\\DISPLAY2", 0, 0, 400, 300, false, 60}};
    std::vector<ViewportMode> grown = modes;
    addRequestedViewportMode(grown, {2560, 1440, 60}, inUse);
    ASSERT_EQ(grown.size(), 32u);
    EXPECT_EQ(grown.front(), (ViewportMode{400, 300, 60}));  // in use, kept
    EXPECT_EQ(grown[1], (ViewportMode{404, 300, 60}));        // the second went
    EXPECT_EQ(grown.back(), (ViewportMode{2560, 1440, 60}));
    std::vector<AttachedDisplay> allInUse;
    for (const ViewportMode& mode : modes) allInUse.push_back({u"\\\\.\\DISPLAY2", 0, 0, mode.width, mode.height, false, 60});
    std::vector<ViewportMode> full = modes;
    // With all 32 modes in use there is nothing to evict, so the request fails instead of taking a
    // mode away from a display.
    EXPECT_EQ(codeOf([&] { addRequestedViewportMode(full, {2560, 1440, 60}, allInUse); }), "viewport_mode_limit");
    std::vector<ViewportMode> again = modes;
    // Asking for 410 x 300, which is already at index 5, must neither add a second entry nor
    // change the order.
    addRequestedViewportMode(again, modes[5], {});
    EXPECT_EQ(again, modes);
    // Eviction belongs to addRequestedViewportMode alone; the writer refuses 33 modes rather than
    // dropping one.
    std::vector<ViewportMode> tooMany = modes;
    tooMany.push_back({2560, 1440, 60});
    EXPECT_EQ(codeOf([&] { buildViewportSettings(kOriginal, tooMany); }), "viewport_mode_limit");
}

// A snapshot whose parts agree with each other: the target connector 7 is an owned display, path i
// takes its source from mode i, and the links tie connector 7 to path 0 and connector 9 to path 1.
// The refusal tests break one of these ties at a time, so changes here can invalidate their search
// texts.
ViewportSnapshot primarySnapshot() {
    ViewportSnapshot s;
    s.ownedDeviceInstanceId = u"ROOT\\ZORVANEVIRTUALDISPLAY\\0000";
    // Holds a quote, a backslash and a line break, the characters that matter to the journal's
    // quoting.
    s.settingsText = "a \"quoted\" \\ path\nsecond line";
    s.targetConnector = 7;
    s.ownedDisplays = {{7, {u"\\\\.\\DISPLAY2", 0, 0, 1920, 1080, true, 60}},
                       {9, {u"\\\\.\\DISPLAY3", 1920, 0, 1920, 1080, false, 60}}};
    s.foreignDisplays = {{u"\\\\.\\DISPLAY1", -1024, 0, 1024, 768, false, 60}};
    for (std::uint32_t i = 0; i < 2; ++i) {
        host::DisplayConfigPath path;
        path.sourceInfo.adapterId = {8, 0};
        path.sourceInfo.id = i;
        path.sourceInfo.modeInfoIdx = i;
        path.targetInfo.id = 10 + i;
        path.flags = 1;
        s.paths.push_back(path);
        host::DisplayConfigMode mode;
        mode.infoType = host::kModeSource;
        mode.id = i;
        mode.adapterId = {8, 0};
        mode.sourceMode.width = 1920;
        s.modes.push_back(mode);
    }
    s.pathLinks = {{7, 0}, {9, 1}};
    return s;
}

// Paths and modes are compared through their hex form, so a difference in any encoded byte shows
// up.
void expectSame(const ViewportSnapshot& a, const ViewportSnapshot& b) {
    EXPECT_EQ(a.ownedDeviceInstanceId, b.ownedDeviceInstanceId);
    EXPECT_EQ(a.settingsText, b.settingsText);
    EXPECT_EQ(a.targetConnector, b.targetConnector);
    EXPECT_EQ(a.ownedDisplays, b.ownedDisplays);
    EXPECT_EQ(a.foreignDisplays, b.foreignDisplays);
    EXPECT_EQ(hexEncodePaths(a.paths), hexEncodePaths(b.paths));
    EXPECT_EQ(hexEncodeModes(a.modes), hexEncodeModes(b.modes));
    EXPECT_EQ(a.pathLinks, b.pathLinks);
}

TEST(ViewportJournal, RoundTrips) {
    const ViewportSnapshot primary = primarySnapshot();
    const std::string text = viewportJournalText(primary);
    expectSame(parseViewportJournal(text), primary);
    // Searching backwards from position 0 makes this a prefix test. Quotes and backslashes gain a
    // backslash while the line break stays raw. "7 2 1" is the target connector followed by the
    // numbers of owned and foreign displays.
    EXPECT_EQ(text.rfind("ZORVANE-VIEWPORT-2\n\"ROOT\\\\ZORVANEVIRTUALDISPLAY\\\\0000\"\n\"a \\\"quoted\\\" \\\\ path\nsecond line\"\n7 2 1\n"
                         "7 \"\\\\\\\\.\\\\DISPLAY2\" 0 0 1920 1080 1 60\n", 0),
              0u)
        << text;

    // The other valid shape: with no owned primary display, paths, modes and links may all be
    // empty. They are then written as two empty quoted texts and a link count of 0.
    ViewportSnapshot plain = primary;
    plain.ownedDisplays = {{7, {u"\\\\.\\DISPLAY3", 1920, 0, 1920, 1080, false, 60}}};
    plain.paths.clear();
    plain.modes.clear();
    plain.pathLinks.clear();
    const std::string plainText = viewportJournalText(plain);
    EXPECT_NE(plainText.find("\n\"\"\n\"\"\n0\n"), std::string::npos) << plainText;
    expectSame(parseViewportJournal(plainText), plain);
    // Item 4 on separate lines still reads: only the first line and the quoted texts are exact.
    expectSame(parseViewportJournal(replaced(plainText, "7 1 1\n", "7\n1\n1\n")), plain);
}

TEST(ViewportJournal, RefusesWhatTheWriterWouldNotMake) {
    const std::string good = viewportJournalText(primarySnapshot());
    const std::string pathDigits = hexEncodePaths(primarySnapshot().paths);
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // The cases cover text form, number ranges and ties between records. For example, 143 hex
    // digits can't make whole bytes, and linking both connectors to path 0 leaves every number in
    // range but uses one path twice. The 4096-byte name is the 11 characters up to "DISPLAY" plus
    // 4085 digits.
    const Case cases[] = {
        {"windows line ends", replaced(good, "ZORVANE-VIEWPORT-2\n", "ZORVANE-VIEWPORT-2\r\n"), "viewport_journal_invalid"},
        {"143 path digits", replaced(good, pathDigits, pathDigits.substr(0, 143)), "viewport_journal_invalid"},
        {"upper-case digits", replaced(good, pathDigits, std::string(pathDigits.size(), 'A')), "viewport_journal_invalid"},
        {"three links", replaced(good, "\n2\n7 0\n9 1\n", "\n3\n7 0\n9 1\n7 1\n"), "viewport_journal_invalid"},
        {"unknown connector", replaced(good, "\n7 0\n9 1\n", "\n7 0\n8 1\n"), "viewport_journal_invalid"},
        {"same path twice", replaced(good, "\n7 0\n9 1\n", "\n7 0\n9 0\n"), "viewport_journal_invalid"},
        {"text after the end", good + "x", "viewport_journal_invalid"},
        {"primary without links", replaced(good, "\n2\n7 0\n9 1\n", "\n0\n"), "viewport_journal_invalid"},
        {"width 2147483648", replaced(good, "1920 0 1920 1080 0 60", "1920 0 2147483648 1080 0 60"),
         "viewport_journal_invalid"},
        {"height -1", replaced(good, "1920 0 1920 1080 0 60", "1920 0 1920 -1 0 60"), "viewport_journal_invalid"},
        {"left -2147483649", replaced(good, "-1024 0 1024", "-2147483649 0 1024"), "viewport_journal_invalid"},
        {"top 2147483648", replaced(good, "-1024 0 1024", "-1024 2147483648 1024"), "viewport_journal_invalid"},
        {"name of 4096 bytes", replaced(good, "DISPLAY1", "DISPLAY" + std::string(4085, '1')), "viewport_journal_invalid"},
        {"unknown target", replaced(good, "\n7 2 1\n", "\n5 2 1\n"), "viewport_journal_invalid"},
        {"repeated connector", replaced(good, "9 \"", "7 \""), "viewport_journal_invalid"},
        {"three owned displays", replaced(good, "\n7 2 1\n", "\n7 3 1\n"), "viewport_journal_invalid"},
        {"name not a display", replaced(good, "\"\\\\\\\\.\\\\DISPLAY1\"", "\"\\\\\\\\.\\\\MONITOR1\""), "viewport_journal_invalid"},
        {"name not UTF-8", replaced(good, "DISPLAY1", "DISPLAY\xFF"), "viewport_invalid_utf8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codeOf([&] { parseViewportJournal(c.text); }), c.error);
    }
    // The text is well formed here, but path 1 points to mode 1, which is now a target mode. That
    // gets its own code, separate from a malformed journal.
    ViewportSnapshot wrongMode = primarySnapshot();
    wrongMode.modes[1].infoType = host::kModeTarget;
    EXPECT_EQ(codeOf([&] { parseViewportJournal(viewportJournalText(wrongMode)); }), "viewport_ccd_source_invalid");
    ViewportSnapshot packed = primarySnapshot();
    packed.paths[1].flags = 1 | host::kPathVirtualMode;
    // With the virtual mode flag set, the upper 16 bits hold the source mode index and the lower
    // 16 the clone group. This value therefore means mode 1; read as a plain index it would be
    // 131071, far beyond the two modes.
    packed.paths[1].sourceInfo.modeInfoIdx = (1u << 16) | 0xFFFF;
    expectSame(parseViewportJournal(viewportJournalText(packed)), packed);
}

// Whatever display the desktop shows beside the owned ones is recorded, and what is recorded
// reads back: a small square monitor, a tall one, far positions, a long name.
TEST(ViewportJournal, EveryRecordedDisplayReadsBack) {
    // Eleven characters up to "DISPLAY" plus 4084 digits make 4095 bytes, the longest name a
    // record takes. One more digit is used below for the refused case.
    const std::u16string longName = u"\\\\.\\DISPLAY" + std::u16string(4084, u'7');
    struct Case {
        const char* name;
        AttachedDisplay foreign;
    };
    // Foreign displays are recorded as found, so the request's limits of 320 to 3840 and even
    // sizes don't apply. Positions span the signed 32-bit range, sizes run from 0 to 2147483647,
    // and the refresh rate may use all 32 unsigned bits.
    const Case cases[] = {
        {"240 x 240", {u"\\\\.\\DISPLAY4", -240, 0, 240, 240, false, 60}},
        {"17000 high", {u"\\\\.\\DISPLAY5", 0, 1080, 1920, 17000, false, 30}},
        {"the largest size and the farthest corner", {u"\\\\.\\DISPLAY6", -2147483647 - 1, 2147483647, 2147483647, 2147483647, false, 0}},
        {"a zero size", {u"\\\\.\\DISPLAY7", 0, 0, 0, 0, false, 4294967295u}},
        {"a name of 4095 bytes", {longName, 0, 0, 1, 1, false, 60}},
        {"a name that is not ASCII", {u"\\\\.\\DISPLAY\uD654\uBA74", 5, 5, 800, 600, false, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewportSnapshot s = primarySnapshot();
        s.foreignDisplays.push_back(c.foreign);
        std::string text;
        EXPECT_EQ(codeOf([&] { text = viewportJournalText(s); }), "");
        ViewportSnapshot read;
        const std::string code = codeOf([&] { read = parseViewportJournal(text); });
        EXPECT_EQ(code, "");
        // Compared only after a successful read; otherwise an empty snapshot would bury the real
        // error under follow-on failures.
        if (code.empty()) expectSame(read, s);
    }
    // What no record holds is refused before anything is written.
    const Case refused[] = {
        {"a size beyond 2^31 - 1", {u"\\\\.\\DISPLAY4", 0, 0, 2147483648u, 1080, false, 60}},
        {"a name of 4096 bytes", {longName + u"7", 0, 0, 1920, 1080, false, 60}},
        {"no GDI name", {u"\\\\.\\MONITOR1", 0, 0, 1920, 1080, false, 60}},
        {"an unpaired surrogate", {u"\\\\.\\DISPLAY\xD800", 0, 0, 1920, 1080, false, 60}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        ViewportSnapshot s = primarySnapshot();
        s.foreignDisplays.push_back(c.foreign);
        // The writer reports this one code for each of the four, including the unpaired surrogate
        // that has no UTF-8 form.
        EXPECT_EQ(codeOf([&] { viewportJournalText(s); }), "viewport_journal_limit");
    }
}

TEST(ViewportJournal, SizeLimit) {
    ViewportSnapshot s = primarySnapshot();
    s.settingsText.clear();
    const std::size_t base = viewportJournalText(s).size();
    // An 'x' needs no escaping and adds exactly one byte, so the filler brings the journal to
    // 131072 bytes. That size is still accepted, and one more byte is refused.
    s.settingsText.assign(kViewportJournalLimit - base, 'x');
    EXPECT_EQ(viewportJournalText(s).size(), kViewportJournalLimit);
    s.settingsText.push_back('x');
    EXPECT_EQ(codeOf([&] { viewportJournalText(s); }), "viewport_journal_limit");
}

}  // namespace
}  // namespace display_helper
