/*
 * Runs the read and the compare-and-swap replacement of a journal against real files in a
 * temporary folder made for each fixture test. Most tests go through an access built from the
 * fixture's file calls; the fault and race tests copy that table, swap single calls for failing or
 * counting ones, and build the access from the copy. Results are checked from outside, by reading
 * the raw file and by looking for names ending in ".new", so a replacement that reports failure
 * must also have left the old text and no temporary. The last tests cover the removal of
 * temporaries that stopped replacements leave, and the name rule it depends on.
 */
#include "display/journals/journal_file_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace host {
namespace {

namespace fs = std::filesystem;

// Accepts whatever path it is asked about, so a refusal in a test that uses it must come from
// another step than the trust check.
const JournalTrust kTrusted = [](const std::u16string&) { return true; };
// A validator refuses a text by throwing; returning, as here, accepts it.
const JournalValidator kAnyText = [](const std::string&) {};

class JournalFileAccessTest : public ::testing::Test {
protected:
    // Two random numbers go into the folder name so that test processes running side by side do
    // not share a folder and see each other's journals or temporaries.
    void SetUp() override {
        std::random_device rd;
        folder = fs::temp_directory_path() / ("zorvane-journal-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(folder);
        files = platformJournalFileSystem();
    }
    // The overload with an error code keeps a failed removal from throwing out of the teardown.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // The name may hold a subfolder, as in "missing/j.json"; nothing is created for it.
    std::u16string path(const char* name) const { return (folder / name).u16string(); }
    // Binary mode keeps line ends untouched, so a text of 60000 characters is a file of 60000
    // bytes, which the cap tests count on. The stream is a temporary and closes at the end of the
    // statement, before the access opens the file. An existing file is truncated.
    void put(const char* name, const std::string& text) const {
        std::ofstream(folder / name, std::ios::binary) << text;
    }
    // Reads past the access under test and keeps an absent file (nothing) apart from an empty one
    // (""), a difference the replacement rules depend on.
    std::optional<std::string> contents(const char* name) const {
        if (!fs::exists(folder / name)) return std::nullopt;
        std::ifstream in(folder / name, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Every file in the folder other than the journals the test made: temporaries left behind.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            // The length test comes first because size() - 4 would wrap around for a shorter name
            // and substr would throw.
            if (name.size() > 4 && name.substr(name.size() - 4) == ".new") names.push_back(name);
        }
        return names;
    }
    // The table of calls is passed by value, so changes a test makes to its own copy do not reach
    // accesses made here.
    NativeRuntimeJournalAccess access(const char* name, std::uint64_t cap = 4096) const {
        return nativeJournalFileAccess(path(name), cap, kAnyText, kTrusted, files);
    }

    fs::path folder;
    // Stays unmodified after SetUp: tests change copies of it and wrap its members, so the
    // wrappers can still reach the real calls.
    JournalFileSystem files;
};

TEST_F(JournalFileAccessTest, ReplaceIsACompareAndSwapOnTheWholeText) {
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::optional<std::string> expected;
        bool replaced;
    };
    // An empty file counts as present: expecting absence fails on it, expecting "" succeeds. "olD"
    // has the length of "old", so a comparison of sizes alone would wrongly replace the file.
    const Case cases[] = {
        {"absent, expects absence", std::nullopt, std::nullopt, true},
        {"absent, expects a text", std::nullopt, "old", false},
        {"present, expects that text", "old", "old", true},
        {"present, expects absence", "old", std::nullopt, false},
        {"present, expects another text", "old", "olD", false},
        {"present and empty, expects absence", "", std::nullopt, false},
        {"present and empty, expects empty", "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the file; removing an absent one is no error for fs::remove.
        fs::remove(folder / "j.json");
        if (c.before) put("j.json", *c.before);
        EXPECT_EQ(access("j.json").replace(c.expected, "new"), c.replaced);
        // After a refusal the file must be as it was before, which for an absent file means still
        // absent.
        EXPECT_EQ(contents("j.json"), c.replaced ? std::optional<std::string>("new") : c.before);
        EXPECT_EQ(access("j.json").read(), contents("j.json"));
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(JournalFileAccessTest, AWriterBetweenTheReadAndTheMoveWins) {
    struct Case {
        const char* name;
        std::optional<std::string> before;
        // The other writer comes before the second comparison, else just before the move (a window
        // only the no-replace move closes; a replacing move overwrites, as its owner's lock allows).
        bool beforeCompare;
    };
    const Case cases[] = {
        {"file changed before the second comparison", "old", true},
        {"file created before the second comparison", std::nullopt, true},
        {"file created just before the move", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder / "j.json");
        if (c.before) put("j.json", *c.before);
        JournalFileSystem raced = files;
        int attributeCalls = 0;
        // The second attribute query for the journal's own path marks the start of the second
        // comparison, so the other writer's text appears after the first comparison has passed.
        // This relies on one such query per read of the journal; a reader that asks more often
        // would shift the moment and needs another count here.
        raced.attributes = [&, inner = files.attributes](const std::u16string& p, std::uint32_t& a) {
            if (c.beforeCompare && p == path("j.json") && ++attributeCalls == 2) put("j.json", "theirs");
            return inner(p, a);
        };
        // With nothing expected the move is asked not to replace, so the file written here, after
        // both comparisons, makes the real move fail. For the other cases it only passes the call
        // on.
        raced.move = [&, inner = files.move](const std::u16string& from, const std::u16string& to, bool replace) {
            if (!c.beforeCompare) put("j.json", "theirs");
            return inner(from, to, replace);
        };
        const NativeRuntimeJournalAccess a = nativeJournalFileAccess(path("j.json"), 4096, kAnyText, kTrusted, raced);
        // A plain rename would overwrite the other writer's file in the no-text case.
        EXPECT_FALSE(a.replace(c.before, "mine"));
        EXPECT_EQ(contents("j.json"), "theirs");
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(JournalFileAccessTest, AFailedStepLeavesTheJournalAndNoTemporary) {
    struct Case {
        const char* name;
        // Gets both the file calls and the trust predicate because one case breaks the trust and
        // the others a call.
        std::function<void(JournalFileSystem&, JournalTrust&)> breakIt;
        // Whether the failing step lies after the creation of the temporary. A journal that cannot
        // be opened already fails the first comparison, so nothing has been created by then.
        bool temporaryCreated;
    };
    // The untrusted temporary is modelled by a predicate that refuses just paths ending in ".new":
    // the folder and the journal still pass, so the replacement gets as far as creating its
    // sibling.
    const Case cases[] = {
        {"create fails", [](JournalFileSystem& f, JournalTrust&) { f.createNew = [](const std::u16string&) -> std::intptr_t { return -1; }; }, false},
        {"write fails", [](JournalFileSystem& f, JournalTrust&) { f.writeAll = [](std::intptr_t, std::string_view) { return false; }; }, true},
        {"flush fails", [](JournalFileSystem& f, JournalTrust&) { f.flush = [](std::intptr_t) { return false; }; }, true},
        {"move fails", [](JournalFileSystem& f, JournalTrust&) { f.move = [](const std::u16string&, const std::u16string&, bool) { return false; }; }, true},
        {"temporary untrusted",
         [](JournalFileSystem&, JournalTrust& t) { t = [](const std::u16string& p) { return p.size() < 4 || p.substr(p.size() - 4) != u".new"; }; },
         true},
        {"read fails", [](JournalFileSystem& f, JournalTrust&) { f.openRead = [](const std::u16string&) -> std::intptr_t { return -1; }; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put("j.json", "old");
        JournalFileSystem broken = files;
        JournalTrust trust = kTrusted;
        c.breakIt(broken, trust);
        int created = 0;
        // Wrapped after breakIt has run, so it counts around a creation the case itself has
        // broken. The old function is copied into inner before the assignment replaces it; a
        // handle of -1 is not counted.
        broken.createNew = [&, inner = broken.createNew](const std::u16string& p) {
            const std::intptr_t handle = inner(p);
            if (handle != -1) ++created;
            return handle;
        };
        const NativeRuntimeJournalAccess a = nativeJournalFileAccess(path("j.json"), 4096, kAnyText, trust, broken);
        EXPECT_FALSE(a.replace(std::string("old"), "new"));
        EXPECT_EQ(contents("j.json"), "old");
        // Proves that the case failed at the step it names. The checks above would also pass if
        // the replacement had given up earlier for some other reason.
        EXPECT_EQ(created, c.temporaryCreated ? 1 : 0);
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(JournalFileAccessTest, ARefusedTextCreatesNothing) {
    int created = 0;
    JournalFileSystem counted = files;
    // Counts attempts, successful or not, so zero means the refusals came before any file was
    // touched.
    counted.createNew = [&, inner = files.createNew](const std::u16string& p) {
        ++created;
        return inner(p);
    };
    // The exception must not leave replace, which reports it as false.
    const JournalValidator refuseBad = [](const std::string& text) {
        if (text == "bad") throw std::runtime_error("native_stream_journal_invalid");
    };
    const NativeRuntimeJournalAccess a = nativeJournalFileAccess(path("j.json"), 60000, refuseBad, kTrusted, counted);
    EXPECT_FALSE(a.replace(std::nullopt, "bad"));
    // One byte over the cap of 60000 is refused on the writing side too, so a journal is not
    // written that the same access could not read back. Exactly 60000 bytes pass below.
    EXPECT_FALSE(a.replace(std::nullopt, std::string(60001, 'x')));
    EXPECT_EQ(created, 0);
    EXPECT_FALSE(contents("j.json"));
    EXPECT_TRUE(a.replace(std::nullopt, std::string(60000, 'x')));
    EXPECT_EQ(a.read()->size(), 60000u);
    // The same text again is still a new file moved over the old one.
    EXPECT_TRUE(a.replace(std::string(60000, 'x'), std::string(60000, 'x')));
    EXPECT_EQ(created, 2);
}

TEST_F(JournalFileAccessTest, ReadsAreBoundedByTheFileCap) {
    // The cap is inclusive: 60000 bytes are read, 60001 give an error and not a shortened text.
    put("j.json", std::string(60000, 'x'));
    EXPECT_EQ(access("j.json", 60000).read()->size(), 60000u);
    put("j.json", std::string(60001, 'x'));
    try {
        access("j.json", 60000).read();
        ADD_FAILURE() << "read a file over its cap";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "native_display_journal_unreadable");
    }
    put("j.json", "");
    // An empty journal is a text of no bytes, while an absent one is nothing; neither is an error.
    EXPECT_EQ(access("j.json").read(), std::optional<std::string>(""));
    EXPECT_EQ(access("absent.json").read(), std::nullopt);
}

TEST_F(JournalFileAccessTest, OnlyTheViewportReceiptHasTheLargeCap) {
    // 100000 bytes lie between 65536 and 131072, so the outcome shows which of the two caps was in
    // force.
    const std::string large(100000, 'r');
    put("native-stream-viewport-commit.json", large);
    put("native-stream-profile.json", large);
    // On a file system that ignores case this rewrites the first file. The content is the same, so
    // the cases below hold either way.
    put("Native-stream-viewport-commit.json", large);
    struct Case {
        const char* name;
        std::uint64_t cap;
        const char* error;  // nullptr: the read succeeds
    };
    // A cap above 65536 is valid just as the exact pair of 131072 and the receipt's name; one byte
    // less, 65537 or another letter case is refused as invalid. A cap of 65536 is itself valid, so
    // the last case gets as far as the file and fails on its size, with the other error.
    const Case cases[] = {
        {"native-stream-viewport-commit.json", 131072, nullptr},
        {"native-stream-profile.json", 131072, "native_display_journal_invalid"},
        {"Native-stream-viewport-commit.json", 131072, "native_display_journal_invalid"},
        {"native-stream-viewport-commit.json", 131071, "native_display_journal_invalid"},
        {"native-stream-viewport-commit.json", 65537, "native_display_journal_invalid"},
        {"native-stream-viewport-commit.json", 0, "native_display_journal_invalid"},
        {"native-stream-viewport-commit.json", 65536, "native_display_journal_unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " cap " + std::to_string(c.cap));
        try {
            const auto text = access(c.name, c.cap).read();
            EXPECT_EQ(c.error, nullptr);
            EXPECT_EQ(text, large);
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST_F(JournalFileAccessTest, UntrustedFoldersFilesAndDirectoriesAreRefused) {
    put("j.json", "text");
    fs::create_directory(folder / "dir.json");
    struct Case {
        const char* name;
        const char* file;
        JournalTrust trust;
        const char* error;
    };
    const std::u16string folderPath = folder.u16string();
    // The first two predicates are opposites, one refusing just the folder and the other all but
    // the folder, so each check has to be made by itself. In the last case the subfolder is not
    // trusted either, and the read reports that instead of treating the journal as absent.
    const Case cases[] = {
        {"folder untrusted", "j.json", [folderPath](const std::u16string& p) { return p != folderPath; },
         "native_display_journal_untrusted"},
        {"file untrusted", "j.json", [folderPath](const std::u16string& p) { return p == folderPath; },
         "native_display_journal_untrusted"},
        {"a directory in place of the file", "dir.json", kTrusted, "native_display_journal_untrusted"},
        {"missing folder", "missing/j.json", [folderPath](const std::u16string& p) { return p == folderPath; },
         "native_display_journal_untrusted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NativeRuntimeJournalAccess a = nativeJournalFileAccess(path(c.file), 4096, kAnyText, c.trust, files);
        try {
            a.read();
            ADD_FAILURE() << "read an untrusted journal";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        // For "j.json" the expected text is the real one, so the comparison would succeed and the
        // refusal must come from the trust.
        EXPECT_FALSE(a.replace(std::string("text"), "new"));
    }
    EXPECT_EQ(contents("j.json"), "text");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(JournalFileAccessTest, TheFoldersOwnerRemovesOnlyItsJournalsLeftovers) {
    // What replacements stopped before their moves really leave: each write fails at its move and
    // keeps its temporary.
    JournalFileSystem stopped = files;
    stopped.move = [](const std::u16string&, const std::u16string&, bool) { return false; };
    // The clean-up after the failed move goes through remove, so doing nothing here leaves the
    // temporary as a kill would.
    stopped.remove = [](const std::u16string&) {};
    for (const char* name : {"native-stream-profile.json", "native-stream-launch.json", "native-display.dpapi"}) {
        EXPECT_FALSE(nativeJournalFileAccess(path(name), 4096, kAnyText, kTrusted, stopped).replace(std::nullopt, "half"));
    }
    const std::vector<std::string> stranded = leftovers();
    // An assertion that ends the test, because the removal below would prove nothing without the
    // three temporaries.
    ASSERT_EQ(stranded.size(), 3u);
    const std::string guid = "{0123ABCD-4567-89EF-0123-456789ABCDEF}";
    struct Kept {
        const char* why;
        std::string name;
    };
    // Each name misses the rule in one way. The one of "rdp-credentials.dpapi" has a perfect
    // suffix and stays because that file is not among the private folder's journals.
    const Kept kept[] = {
        {"the journal itself", "native-stream-profile.json"},
        {"a lower-case GUID", "native-stream-profile.json.{0123abcd-4567-89ef-0123-456789abcdef}.new"},
        {"a GUID one digit short", "native-stream-profile.json.{0123ABCD-4567-89EF-0123-456789ABCDE}.new"},
        {"more after the suffix", "native-stream-profile.json." + guid + ".new.old"},
        {"another file's temporary", "rdp-credentials.dpapi." + guid + ".new"},
        {"the suffix alone", "." + guid + ".new"},
        {"another program's temporary", "zorvane-viewport-write-1.tmp"},
    };
    for (const Kept& k : kept) put(k.name.c_str(), "kept");
    // The name is that of a genuine leftover of an owned journal, so being a folder is all that
    // keeps it.
    fs::create_directory(folder / ("native-stream-reclaim.json." + guid + ".new"));

    EXPECT_EQ(removePrivateJournalLeftovers(folder.u16string(), files), 3u);
    for (const std::string& name : stranded) EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const Kept& k : kept) {
        SCOPED_TRACE(k.why);
        EXPECT_EQ(contents(k.name.c_str()), "kept");
    }
    EXPECT_TRUE(fs::is_directory(folder / ("native-stream-reclaim.json." + guid + ".new"))) << "only plain files go";
    EXPECT_EQ(removePrivateJournalLeftovers(folder.u16string(), files), 0u) << "a second opening finds none";
    // A folder that cannot be listed counts as having no leftovers; no exception comes out.
    EXPECT_EQ(removePrivateJournalLeftovers((folder / "absent").u16string(), files), 0u);
}

TEST(JournalLeftoverNames, NameTheJournalTheyBelongTo) {
    struct Case {
        std::u16string name;
        std::optional<std::u16string> journal;
    };
    // The rule looks at form alone: "a.json" is no known journal and is still returned, since the
    // choice of owned journals is made by the caller. A suffix with no name before it belongs to
    // nothing.
    const Case cases[] = {
        {u"a.json.{00000000-0000-0000-0000-000000000000}.new", u"a.json"},
        {u"a.json.{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}.new", u"a.json"},
        {u".{00000000-0000-0000-0000-000000000000}.new", std::nullopt},
        {u"a.json.{00000000-0000-0000-0000-00000000000G}.new", std::nullopt},
        {u"a.json.{00000000-0000-0000-0000000000000000}.new", std::nullopt},
        {u"a.json.(00000000-0000-0000-0000-000000000000).new", std::nullopt},
        {u"a.json.{00000000-0000-0000-0000-000000000000}.tmp", std::nullopt},
        {u"a.json", std::nullopt},
    };
    for (const Case& c : cases) {
        // Copying 16-bit units into chars loses nothing here because the names are plain ASCII.
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        EXPECT_EQ(journalOfLeftover(c.name), c.journal);
    }
    // The suffix every replacement really uses has that form.
    EXPECT_EQ(journalOfLeftover(u"a.json" + platformJournalFileSystem().tempSuffix()), std::u16string(u"a.json"));
}

}  // namespace
}  // namespace host
