/*
 * Checks the translation rules against fixed expected values, with no drive or mounted volume
 * involved. Status and file name rules run through case tables whose trace names the failing row;
 * times, hashes, file information and renames are checked by direct calls. Most expectations sit
 * at an edge, such as one byte past an allocation unit or one second past the last allowed time.
 */
#include "drive/fs/share_fs_rules.h"

#include <gtest/gtest.h>

namespace host::drive::fs {
namespace {

TEST(DriveShareFsRules, DriveErrorsToNtStatus) {
    struct Case {
        const char* error;
        bool openHandle;
        std::uint32_t status;
    };
    // Statuses are written as numbers, not as the status constants, so a wrong constant is caught
    // too. The last two reasons have no row of their own and must both give the fallback.
    const Case cases[] = {
        {"", false, 0},
        {"drive_not_found", true, 0xC0000098u},
        {"drive_not_found", false, 0xC0000034u},
        {"drive_exists", false, 0xC0000035u},
        {"drive_not_empty", false, 0xC0000101u},
        {"drive_read_only", true, 0xC00000A2u},
        {"drive_denied", false, 0xC0000022u},
        {"drive_link_refused", false, 0xC0000022u},
        {"drive_invalid_path", false, 0xC0000033u},
        {"drive_share_unknown", false, 0xC00000C9u},
        {"drive_unavailable", true, 0xC00000C9u},
        {"drive_busy", false, 0xC0000043u},
        {"drive_no_space", true, 0xC000007Fu},
        {"drive_is_directory", false, 0xC00000BAu},
        {"drive_not_directory", false, 0xC0000103u},
        {"drive_timeout", true, 0xC00000B5u},
        {"drive_io_failed", true, 0xC00000C4u},
        {"something_else", false, 0xC00000C4u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(ntStatusFromDriveError(c.error, c.openHandle), c.status);
    }
}

TEST(DriveShareFsRules, FileNamesToDrivePaths) {
    struct Case {
        const char16_t* name;
        std::optional<std::string> path;
    };
    // Two trailing backslashes are dropped, while a doubled one in the middle and a ".." component
    // are refused. A null name and one without the leading backslash give no path.
    const Case cases[] = {
        {u"\\", std::string()},
        {u"\\dir\\sub", std::string("dir/sub")},
        {u"\\dir\\sub\\\\", std::string("dir/sub")},
        {u"\\caf\u00e9.txt", std::string("caf\xc3\xa9.txt")},
        {u"dir", std::nullopt},
        {nullptr, std::nullopt},
        {u"\\a\\..\\b", std::nullopt},
        {u"\\a\\\\b", std::nullopt},
    };
    for (const Case& c : cases) {
        // The root and a refused name would look alike as empty text, so the latter is traced as
        // "(none)".
        SCOPED_TRACE(c.path.value_or("(none)"));
        EXPECT_EQ(drivePathFromFileName(c.name), c.path);
    }
}

TEST(DriveShareFsRules, TimesHashesAndFileInformation) {
    // The published FNV-1a 64-bit values of "" and "a".
    EXPECT_EQ(hashText64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(hashText64("a"), 0xaf63dc4c8601ec8cull);
    // 1970-01-01 is 116444736000000000 in 100 ns units since 1601.
    EXPECT_EQ(fileTimeFromMilliseconds(0), 116444736000000000ull);
    // Times before 1970 clamp to 1970.
    EXPECT_EQ(fileTimeFromMilliseconds(-5), 116444736000000000ull);
    // One millisecond is 10000 units of 100 ns.
    EXPECT_EQ(fileTimeFromMilliseconds(1), 116444736000010000ull);
    EXPECT_EQ(millisecondsFromFileTime(116444736000010000ull), 1);
    EXPECT_EQ(millisecondsFromFileTime(5), 0);
    // 10000000 units are one second past the upper limit, so the result clamps back to it.
    EXPECT_EQ(millisecondsFromFileTime(fileTimeFromMilliseconds(253402300799999) + 10000000), 253402300799999);

    // The fourth value is the modified time and the fifth the created time, as the checks below
    // show. The size is one byte over 4096, so allocation takes two units.
    Entry file{"f", false, 4097, 1000, 2000, false};
    winfsp::FileInfo info = fileInfoFromEntry(file, "d/f", false);
    EXPECT_EQ(info.FileAttributes, 0x20u);
    EXPECT_EQ(info.FileSize, 4097u);
    EXPECT_EQ(info.AllocationSize, 8192u);
    EXPECT_EQ(info.CreationTime, fileTimeFromMilliseconds(2000));
    EXPECT_EQ(info.LastWriteTime, fileTimeFromMilliseconds(1000));
    EXPECT_EQ(info.IndexNumber, hashText64("d/f"));
    EXPECT_EQ(fileInfoFromEntry(file, "d/f", true).FileAttributes, 0x21u) << "a read-only share marks its files";
    // Both the entry's last flag and the share's read-only flag are set, yet only the directory
    // attribute may appear.
    Entry dir{"d", true, 0, 0, 0, true};
    EXPECT_EQ(fileInfoFromEntry(dir, "d", true).FileAttributes, 0x10u);

    EXPECT_EQ(volumeLabel(std::u16string(40, u'x')), std::u16string(31, u'x'));
    EXPECT_EQ(volumeLabel(u"Docs"), u"Docs");
}

TEST(DriveShareFsRules, RenameRebasesPathsBelowTheOldName) {
    EXPECT_EQ(rebasePath("a", "a", "b"), "b");
    EXPECT_EQ(rebasePath("a/x.txt", "a", "b"), "b/x.txt");
    // Shares the first letter with "a" but is a different name, so a plain prefix test would
    // wrongly move it.
    EXPECT_EQ(rebasePath("ab/x.txt", "a", "b"), std::nullopt);
    EXPECT_EQ(rebasePath("c", "a", "b"), std::nullopt);
    // Windows names the same file in any case.
    EXPECT_EQ(rebasePath("A/X.txt", "a", "b"), "b/X.txt");
    // The path starts with a capital accented letter and the old name with its small form, so
    // matching case for ASCII letters alone would fail here.
    EXPECT_EQ(rebasePath("\xc3\x89t\xc3\xa9/x", "\xc3\xa9t\xc3\xa9", "b"), "b/x");
}

}  // namespace
}  // namespace host::drive::fs
