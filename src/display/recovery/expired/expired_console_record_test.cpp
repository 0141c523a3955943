/*
 * Checks the expired-console record in three ways: its writer and parser accept one canonical
 * text, record equality covers the plan but not the revision state, and a completed live record is
 * moved into the history folder. The archive tests share a fixture that puts a completed record
 * and a matching retirement into a private folder, then archive that pair as it is or after a
 * disturbance. Files are compared by exact text, because an archived record is named by the
 * SHA-256 of that text.
 */
#include "display/recovery/expired/expired_console_record.h"

#include <gtest/gtest.h>

#include <functional>

#include "display/recovery/recovery_files.h"
#include "display/recovery/recovery_testing.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using testing::errorText;
using testing::expiredRecord;
using testing::withReplaced;

// The previous digest has the right form only; no file in these tests carries it. A test that
// archives this record therefore also shows that archiving does not follow the chain back to
// revision 1.
NativeStreamExpiredConsoleRecord secondRevision() {
    NativeStreamExpiredConsoleRecord r = expiredRecord();
    r.revision = 2;
    r.previousSha256 = std::string(64, 'a');
    return r;
}

TEST(ExpiredConsoleRecordTest, WriterRefusesBrokenRevisionsPhasesAndExecutors) {
    struct Case {
        const char* name;
        std::function<void(NativeStreamExpiredConsoleRecord&)> change;
        bool accepted;
    };
    // Revision and previous digest go together: revision 1 has none and a later one needs it. The
    // rows for 32 and 33 start from secondRevision(), so the digest rule is met and the upper
    // bound alone decides.
    for (const Case& c : std::initializer_list<Case>{
             {"revision 1 with a previous digest", [](auto& r) { r.previousSha256 = std::string(64, 'a'); }, false},
             {"revision 2 without one", [](auto& r) { r.revision = 2; }, false},
             {"revision 0", [](auto& r) { r.revision = 0; }, false},
             {"revision 33", [](auto& r) { r = secondRevision(); r.revision = 33; }, false},
             {"revision 32", [](auto& r) { r = secondRevision(); r.revision = 32; }, true},
             {"phase complete", [](auto& r) { r.phase = "complete"; }, false},
             {"phase Completed", [](auto& r) { r.phase = "Completed"; }, false},
             {"phase completed", [](auto& r) { r.phase = "completed"; }, true},
             {"one process id", [](auto& r) { r.executor.worker.processId = r.executor.service.processId; }, false},
             {"process id 0xffffffff", [](auto& r) { r.executor.service.processId = 0xFFFFFFFFu; }, false},
             {"creation time 0", [](auto& r) { r.executor.worker.creationTime = 0; }, false},
             {"upper-case ledger digest", [](auto& r) { r.ledgerSha256 = std::string(64, 'A'); }, false},
         }) {
        SCOPED_TRACE(c.name);
        NativeStreamExpiredConsoleRecord record = expiredRecord();
        c.change(record);
        if (c.accepted) {
            const std::string text = nativeStreamExpiredConsoleJson(record);
            // The round trip is compared as text because record equality ignores revision, phase
            // and executor and would miss a change in them.
            EXPECT_EQ(nativeStreamExpiredConsoleJson(parseNativeStreamExpiredConsole(text)), text);
        } else {
            EXPECT_EQ(errorText([&] { nativeStreamExpiredConsoleJson(record); }), "native_stream_journal_invalid");
        }
    }
}

TEST(ExpiredConsoleRecordTest, ParserTakesOnlyTheCanonicalText) {
    const std::string text = nativeStreamExpiredConsoleJson(expiredRecord());
    // With position 0, rfind can match at index 0 only, so this is a prefix check that pins the
    // order of the first members.
    EXPECT_EQ(text.rfind("{\"schema\":1,\"kind\":\"native-stream-expired-console\",\"operation\":\"" + std::string(64, '9'), 0), 0u);
    EXPECT_NE(text.find(",\"phase\":\"prepared\",\"revision\":1,\"previousSha256\":\"\",\"executor\":{\"service\":{\"pid\":800,"),
              std::string::npos);
    struct Case {
        const char* name;
        std::string text;
    };
    // Several rows are well-formed JSON with the same meaning as the good text, such as the added
    // space, the swapped members or 1.0 for 1, and are refused all the same. The long row pads the
    // good text with trailing spaces to exactly 4097 bytes.
    for (const Case& c : std::initializer_list<Case>{
             {"empty", ""},
             {"4097 bytes", text + std::string(4097 - text.size(), ' ')},
             {"space after a colon", withReplaced(text, "\"revision\":1", "\"revision\": 1")},
             {"extra member", withReplaced(text, "{\"schema\":1,", "{\"schema\":1,\"x\":1,")},
             {"members swapped", withReplaced(text, "\"schema\":1,\"kind\":\"native-stream-expired-console\"",
                                              "\"kind\":\"native-stream-expired-console\",\"schema\":1")},
             {"upper-case digest", withReplaced(text, std::string(64, '9'), "A" + std::string(63, '9'))},
             {"pid 0", withReplaced(text, "\"pid\":800", "\"pid\":0")},
             {"pid 4294967295", withReplaced(text, "\"pid\":800", "\"pid\":4294967295")},
             {"pid 1.5", withReplaced(text, "\"pid\":800", "\"pid\":1.5")},
             {"pid as a string", withReplaced(text, "\"pid\":800", "\"pid\":\"800\"")},
             {"revision 1.0", withReplaced(text, "\"revision\":1", "\"revision\":1.0")},
             {"zero creation time", withReplaced(text, "01d0000000000003", "0000000000000000")},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(errorText([&] { parseNativeStreamExpiredConsole(c.text); }).empty());
    }
}

TEST(ExpiredConsoleRecordTest, PlanEqualityIgnoresThePerRevisionState) {
    // The later record differs in revision, previous digest, phase and worker process and still
    // equals the first. Changing restoredSha256, which belongs to the plan, ends that. The history
    // walk depends on this to recognise revisions of one restore.
    const NativeStreamExpiredConsoleRecord first = expiredRecord();
    NativeStreamExpiredConsoleRecord later = secondRevision();
    later.phase = "completed";
    later.executor.worker.processId = 900;
    EXPECT_TRUE(first == later);
    later.restoredSha256 = std::string(64, '3');
    EXPECT_FALSE(first == later);

    const Json object = parseControlJson(nativeStreamExpiredConsoleJson(secondRevision()));
    EXPECT_EQ(parseNativeStreamExpiredConsoleObject(object).revision, 2u);
    EXPECT_EQ(expiredConsoleInventoryPhase(nativeStreamExpiredConsoleJson(later)), "completed");
}

class ExpiredConsoleArchiveTest : public testing::PrivateFolderTest {
public:
    // A completed record and the retirement that names it, both live.
    void SetUp() override {
        PrivateFolderTest::SetUp();
        NativeStreamExpiredConsoleRecord record = secondRevision();
        record.phase = "completed";
        live = nativeStreamExpiredConsoleJson(record);
        put("native-stream-expired-console.json", live);
        NativeStreamRetirementRecord retirement = testing::retiredRecord();
        // The digest is taken from the very text put on disk, so record and retirement match only
        // while both stay as written here.
        retirement.expiredConsoleSha256 = sha256Hex(live);
        put("native-stream-retirement.json", nativeStreamRetirementJson(retirement));
    }
    bool archive() const { return archiveCompletedExpiredConsole(privateFolder(), testing::kTrustAll); }
    // Computed from `live` at the time of the call: a test that replaces the live record must
    // update `live` as well, or it looks for the wrong file.
    std::filesystem::path archived() const { return std::filesystem::path("native-stream-expired-history") / (sha256Hex(live) + ".json"); }

    std::string live;
};

TEST_F(ExpiredConsoleArchiveTest, MovesTheCompletedRecordAndIsIdempotent) {
    ASSERT_TRUE(archive());
    EXPECT_EQ(contents("native-stream-expired-console.json"), std::nullopt);
    EXPECT_EQ(contents(archived()), live);
    // The live file is gone by now, so a second call has nothing to move and still reports
    // success.
    EXPECT_TRUE(archive());
    EXPECT_EQ(nativeStreamExpiredConsoleHistoryAccess((folder / "native-stream-expired-history").u16string(), sha256Hex(live),
                                                      testing::kTrustAll)
                  .read(),
              live);
}

TEST_F(ExpiredConsoleArchiveTest, ARetirementOfSchemaOneArchivesAMatchingRecord) {
    // Unlike SetUp, this leaves expiredConsoleSha256 as retiredRecord() has it, so the live record
    // is not named by its digest. The same retirement with one pin changed is refused in the next
    // test, which shows that the pins are compared.
    put("native-stream-retirement.json", nativeStreamRetirementJson(testing::retiredRecord()));
    EXPECT_TRUE(archive());
    EXPECT_EQ(contents(archived()), live);
}

TEST_F(ExpiredConsoleArchiveTest, LeavesTheLiveRecordWhereItCannotProveTheArchive) {
    struct Case {
        const char* name;
        std::function<void(ExpiredConsoleArchiveTest&)> change;
    };
    // Rows that write a new retirement start from the plain retiredRecord(), which the test above
    // shows to be accepted, so the one changed field causes the refusal. The prepared record needs
    // that retirement too, because the one from SetUp names the digest of the completed text.
    for (const Case& c : std::initializer_list<Case>{
             {"no retirement", [](auto& t) { std::filesystem::remove(t.folder / "native-stream-retirement.json"); }},
             {"retirement prepared",
              [](auto& t) {
                  NativeStreamRetirementRecord r = testing::retiredRecord();
                  r.phase = "prepared";
                  t.put("native-stream-retirement.json", nativeStreamRetirementJson(r));
              }},
             {"retirement names another record",
              [](auto& t) {
                  NativeStreamRetirementRecord r = testing::retiredRecord();
                  r.expiredConsoleSha256 = std::string(64, '1');
                  t.put("native-stream-retirement.json", nativeStreamRetirementJson(r));
              }},
             {"another launch pinned",
              [](auto& t) {
                  NativeStreamRetirementRecord r = testing::retiredRecord();
                  r.pins[1] = std::string(64, 'a');
                  t.put("native-stream-retirement.json", nativeStreamRetirementJson(r));
              }},
             {"record still prepared",
              [](auto& t) {
                  t.live = nativeStreamExpiredConsoleJson(secondRevision());
                  t.put("native-stream-expired-console.json", t.live);
                  NativeStreamRetirementRecord r = testing::retiredRecord();
                  t.put("native-stream-retirement.json", nativeStreamRetirementJson(r));
              }},
             {"another text archived under the digest", [](auto& t) { t.put(t.archived(), "something else"); }},
         }) {
        SCOPED_TRACE(c.name);
        // Running the fixture by hand gives each row a fresh folder. The first pass discards what
        // the framework had set up, and the framework's own TearDown closes the last one.
        TearDown();
        SetUp();
        c.change(*this);
        EXPECT_FALSE(archive());
        EXPECT_EQ(contents("native-stream-expired-console.json"), live);
    }
}

TEST_F(ExpiredConsoleArchiveTest, NoLiveRecordMakesNoFolder) {
    std::filesystem::remove(folder / "native-stream-expired-console.json");
    EXPECT_TRUE(archive());
    // Having nothing to archive counts as success and must not create the folder as a side effect.
    EXPECT_FALSE(std::filesystem::exists(folder / "native-stream-expired-history"));
}

TEST_F(ExpiredConsoleArchiveTest, ARecordChangedBeforeItsRemovalStays) {
    // The live file changes after the archive copy was taken: the guarded delete must refuse it.
    RecoveryFileSystem recovery = platformRecoveryFileSystem();
    RecoveryFileSystem racing = recovery;
    NativeStreamExpiredConsoleRecord changed = secondRevision();
    changed.phase = "completed";
    changed.executor.worker.processId = 902;
    const std::string other = nativeStreamExpiredConsoleJson(changed);
    // Plays a second writer that gets in between the archive copy and the delete: the file
    // receives new text, then the real function runs with the text expected earlier and has to
    // find the mismatch.
    racing.deleteIfUnchanged = [&](const std::u16string& path, std::string_view expected) {
        put("native-stream-expired-console.json", other);
        return recovery.deleteIfUnchanged(path, expected);
    };
    EXPECT_FALSE(archiveCompletedExpiredConsole(privateFolder(), testing::kTrustAll, platformJournalFileSystem(), racing));
    EXPECT_EQ(contents("native-stream-expired-console.json"), other);
    EXPECT_EQ(contents(archived()), live) << "the copy taken stays archived";
}

TEST_F(ExpiredConsoleArchiveTest, OpeningTheArchiveRemovesOnlyItsRecordsLeftovers) {
    const std::string guid = ".{0123ABCD-4567-89EF-0123-456789ABCDEF}.new";
    const std::filesystem::path history("native-stream-expired-history");
    const std::filesystem::path stranded = history / (std::string(64, 'e') + ".json" + guid);
    // Each name misses the pattern of 64 lowercase hex digits, .json and the temporary suffix in
    // one place: the stem is no digest, the digits are upper case, or the extension is .txt.
    const std::filesystem::path kept[] = {history / ("notes.json" + guid), history / (std::string(64, 'F') + ".json" + guid),
                                          history / (std::string(64, 'e') + ".txt" + guid)};
    put(stranded, "half");
    for (const auto& name : kept) put(name, "kept");
    ASSERT_TRUE(archive());
    EXPECT_EQ(contents(stranded), std::nullopt);
    for (const auto& name : kept) EXPECT_EQ(contents(name), "kept") << name;
    EXPECT_EQ(contents(archived()), live);
}

}  // namespace
}  // namespace host
