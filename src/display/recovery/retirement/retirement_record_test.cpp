/*
 * Checks the retirement text and its file operations, mostly by what they refuse. The first tests
 * need no files: a valid record from retiredRecord() is written, parsed back or broken in one
 * place, and a refusal is compared by its message through errorText. The fixture tests run the
 * file operations in a private folder and look at the disk through put and contents, so a returned
 * value and its effect are checked separately. Within those tests the order of calls matters,
 * because later expectations rest on files that earlier calls created or removed.
 */
#include "display/recovery/retirement/retirement_record.h"

#include <gtest/gtest.h>

#include <functional>

#include "display/recovery/recovery_files.h"
#include "display/recovery/recovery_testing.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using testing::errorText;
using testing::retiredRecord;
using testing::withReplaced;

// The schema number is not a field of the record: an empty expiredConsoleSha256 gives schema 1
// without that member, and a filled one gives schema 2.
TEST(RetirementRecordTest, SchemaFollowsTheExpiredConsoleDigestAndTheTextRoundTrips) {
    NativeStreamRetirementRecord record = retiredRecord();
    const std::string schema1 = nativeStreamRetirementJson(record);
    // rfind with position 0 can match only at the start, so this is a prefix test that also pins
    // the order of the first members.
    EXPECT_EQ(schema1.rfind("{\"schema\":1,\"kind\":\"native-stream-retirement\",", 0), 0u);
    EXPECT_EQ(schema1.find("expiredConsoleSha256"), std::string::npos);
    // Comparing the rewritten text catches a field that is lost or reordered without listing the
    // fields here.
    EXPECT_EQ(nativeStreamRetirementJson(parseNativeStreamRetirement(schema1)), schema1);

    record.expiredConsoleSha256 = std::string(64, 'a');
    const std::string schema2 = nativeStreamRetirementJson(record);
    EXPECT_EQ(schema2.rfind("{\"schema\":2,", 0), 0u);
    // The pins keep their array order, the two empty strings being the absent reclaim and
    // baseline, and the digest follows them as the last member.
    const std::string tail = "\"pins\":[\"" + std::string(64, '0') + "\",\"" + std::string(64, '1') + "\",\"" +
                             std::string(64, '2') + "\",\"" + std::string(64, '3') + "\",\"\",\"\"],\"expiredConsoleSha256\":\"" +
                             std::string(64, 'a') + "\"}";
    EXPECT_EQ(schema2.substr(schema2.size() - tail.size()), tail);
    EXPECT_EQ(parseNativeStreamRetirement(schema2).expiredConsoleSha256, record.expiredConsoleSha256);

    // The member count follows the schema number.
    const std::string digest = ",\"expiredConsoleSha256\":\"" + std::string(64, 'a') + "\"";
    // Three mismatches: schema 2 without its digest, schema 1 with a digest added, and schema 1
    // renumbered to 2 with no digest. In each the remaining members are still well formed.
    for (const std::string& text : {withReplaced(schema2, digest, ""), withReplaced(schema1, "]}", "]" + digest + "}"),
                                    withReplaced(schema1, "{\"schema\":1", "{\"schema\":2")}) {
        EXPECT_EQ(errorText([&] { parseNativeStreamRetirement(text); }), "native_stream_journal_invalid") << text;
    }
}

// Each case breaks one field of an otherwise valid record, so a throw can be put down to that
// field alone.
TEST(RetirementRecordTest, WriterRefusesEveryBrokenRule) {
    struct Case {
        const char* name;
        std::function<void(NativeStreamRetirementRecord&)> change;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"generation 1", [](auto& r) { r.generation = 1; }},
             {"session 0", [](auto& r) { r.session = 0; }},
             {"replacement zero", [](auto& r) { r.replacement = 0; }},
             {"replacement below the lease floor", [](auto& r) { r.replacement = 0x5FFFFFFFFFFFFFFFULL; }},
             {"empty launch pin", [](auto& r) { r.pins[1].clear(); }},
             {"empty identity pin", [](auto& r) { r.pins[3].clear(); }},
             {"operation of the profile", [](auto& r) { r.operation = r.profileOperation; }},
             {"phase completed", [](auto& r) { r.phase = "completed"; }},
             {"same service and worker", [](auto& r) { r.worker.processId = r.service.processId; }},
             {"fresh session 0xffffffff", [](auto& r) { r.fresh.session = 0xFFFFFFFFu; }},
             {"fresh tick 0", [](auto& r) { r.fresh.tick = 0; }},
             {"upper-case geometry", [](auto& r) { r.geometry = std::string(64, 'E'); }},
         }) {
        SCOPED_TRACE(c.name);
        // A new record for each case keeps one case's change from leaking into the next.
        NativeStreamRetirementRecord record = retiredRecord();
        c.change(record);
        EXPECT_EQ(errorText([&] { nativeStreamRetirementJson(record); }), "native_stream_journal_invalid");
    }
    // The reclaim and baseline pins may stand for absent files.
    NativeStreamRetirementRecord record = retiredRecord();
    // Pin 4 is filled while pin 5 stays empty, so each of the two may be absent without the other.
    record.pins[4] = std::string(64, '4');
    EXPECT_NO_THROW(nativeStreamRetirementJson(record));
}

// Index 5 is the last of the six journals and 6 is the marker, which makes 7 the first index out
// of range.
TEST(RetirementRecordTest, HistoryPathsNameTheOperationAndAKnownJournal) {
    const std::u16string folder = (std::filesystem::path("data") / "private").u16string();
    const std::u16string path = retirementHistoryPath(folder, std::string(64, 'd'), 5);
    EXPECT_EQ(std::filesystem::path(path),
              std::filesystem::path("data") / "private" / "native-stream-history" / std::string(64, 'd') /
                  "native-display-baseline.json");
    EXPECT_EQ(retirementHistoryCap(5), 65536u);
    EXPECT_EQ(errorText([&] { retirementHistoryPath(folder, std::string(64, 'd'), 7); }), "native_stream_journal_invalid");
    // The operation becomes a folder name, so ".." would climb out of the history folder if it
    // were accepted.
    EXPECT_EQ(errorText([&] { retirementHistoryPath(folder, "..", 0); }), "native_stream_journal_invalid");
    // The final component here is "data", not "private", so the access is refused before any
    // journal is touched.
    EXPECT_EQ(errorText([&] { nativeStreamRetirementFileAccess(u"data", testing::kTrustAll); }),
              "native_stream_journal_invalid");
}

class RetirementIoTest : public testing::PrivateFolderTest {
protected:
    NativeStreamRetirementIo io() const { return nativeStreamRetirementFileAccess(privateFolder(), testing::kTrustAll); }
};

// The third and fourth writes show that false does not tell an equal copy from a different one; a
// caller that needs to know has to read the copy back.
TEST_F(RetirementIoTest, HistoryCopiesAreWriteOnce) {
    const NativeStreamRetirementIo retirement = io();
    const std::string operation(64, 'd');
    EXPECT_EQ(retirement.readHistory(operation, 1), std::nullopt);
    ASSERT_TRUE(retirement.writeHistory(operation, 1, "launch text"));
    EXPECT_EQ(retirement.readHistory(operation, 1), "launch text");
    EXPECT_FALSE(retirement.writeHistory(operation, 1, "launch text"));
    EXPECT_FALSE(retirement.writeHistory(operation, 1, "other text"));
    EXPECT_EQ(contents(std::filesystem::path("native-stream-history") / operation / "native-stream-launch.json"),
              "launch text");

    // The baseline's copy may exceed its live file's cap.
    const std::string big(65536, 'x');
    // Exactly 65536 bytes still fit at index 5, while at index 4 a text of 32769 bytes is already
    // refused, so the caps differ by index.
    EXPECT_TRUE(retirement.writeHistory(operation, 5, big));
    EXPECT_FALSE(retirement.writeHistory(operation, 4, std::string(32769, 'x')));

    // A history folder that is a file is refused, not read as empty.
    put(std::filesystem::path("native-stream-history") / std::string(64, 'e'), "not a folder");
    // An absent folder gave nullopt at the start of this test, but a file in the folder's place
    // throws.
    EXPECT_EQ(errorText([&] { retirement.readHistory(std::string(64, 'e'), 0); }), "native_retirement_archive_untrusted");
}

// The wrong expected text is tried first, so the refusal can be seen to leave the file in place
// before the matching call.
TEST_F(RetirementIoTest, RemoveJournalTakesOnlyItsFourJournalsAndOnlyUnchanged) {
    const NativeStreamRetirementIo retirement = io();
    struct Case {
        std::size_t index;
        bool removable;
    };
    // Index 6 is the marker, which is refused like the runtime (2) and identity (3) journals even
    // when the expected text matches.
    for (const Case& c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{3, false}, Case{4, true}, Case{5, true},
                          Case{6, false}}) {
        const std::string name = toUtf8(retiredJournalFileName(c.index));
        SCOPED_TRACE(name);
        put(name, "held");
        EXPECT_FALSE(retirement.removeJournal(c.index, "other"));
        EXPECT_EQ(contents(name), "held");
        EXPECT_EQ(retirement.removeJournal(c.index, "held"), c.removable);
        EXPECT_EQ(contents(name).has_value(), !c.removable);
    }
    // The loop already removed journal 0, and a missing file gives the same false as a changed
    // one.
    EXPECT_FALSE(retirement.removeJournal(0, "held")) << "an absent journal";
}

// Records of all operations share one "records" folder and are named by digest only, so the
// operation has to be checked against the text itself.
TEST_F(RetirementIoTest, RecordsAreStoredUnderTheirOwnDigest) {
    const NativeStreamRetirementIo retirement = io();
    const NativeStreamRetirementRecord record = testing::retiredRecord();
    const std::string text = nativeStreamRetirementJson(record);
    const std::string digest = sha256Hex(text);
    EXPECT_FALSE(retirement.writeRecord(record.operation, digest, text)) << "no history folder yet";
    // The first history copy creates the operation's folder, which writeRecord needs and does not
    // create.
    ASSERT_TRUE(retirement.writeHistory(record.operation, 0, "profile"));
    EXPECT_FALSE(retirement.writeRecord(record.operation, std::string(64, '0'), text));
    // This operation has no history folder and is not the one named in the text, and the write
    // answers false instead of throwing.
    EXPECT_FALSE(retirement.writeRecord(std::string(64, 'e'), digest, text));
    ASSERT_TRUE(retirement.writeRecord(record.operation, digest, text));
    EXPECT_FALSE(retirement.writeRecord(record.operation, digest, text));
    EXPECT_EQ(retirement.readRecord(record.operation, digest), text);
    // Reading under the wrong operation throws, although the file exists and its digest matches.
    EXPECT_EQ(errorText([&] { retirement.readRecord(std::string(64, 'e'), digest); }), "native_stream_journal_invalid");

    // A stored text that does not hash to its name is refused.
    const std::string other = std::string(64, '7');
    put(std::filesystem::path("native-stream-history") / "records" / (other + ".record.json"), text);
    EXPECT_EQ(errorText([&] { retirement.readRecord(record.operation, other); }), "native_stream_journal_invalid");
    // A digest with no file is plain absence and gives nullopt, unlike the mismatch above.
    EXPECT_EQ(retirement.readRecord(record.operation, std::string(64, '8')), std::nullopt);
}

// Only names of the form known file, brace-enclosed GUID, ".new" count as leftovers of a copy.
TEST_F(RetirementIoTest, OpeningAHistoryFolderRemovesItsCopiesLeftovers) {
    const NativeStreamRetirementIo retirement = io();
    const NativeStreamRetirementRecord record = testing::retiredRecord();
    const std::string text = nativeStreamRetirementJson(record);
    const std::string guid = ".{0123ABCD-4567-89EF-0123-456789ABCDEF}.new";
    const std::filesystem::path history = std::filesystem::path("native-stream-history") / record.operation;
    const std::filesystem::path records = std::filesystem::path("native-stream-history") / "records";
    // What copies stopped before their moves leave, beside names that are nobody's copies.
    const std::filesystem::path stranded[] = {history / ("native-stream-launch.json" + guid),
                                              history / ("native-display.dpapi" + guid),
                                              records / (sha256Hex(text) + ".record.json" + guid)};
    // Each of these misses one part of the pattern: the marker's name is not swept here, notes.txt
    // is no journal, "notes" is no digest, and a digest in upper case does not count.
    const std::filesystem::path kept[] = {history / ("native-stream-retirement.json" + guid),
                                          history / ("notes.txt" + guid), records / ("notes.record.json" + guid),
                                          records / (std::string(64, 'A') + ".record.json" + guid)};
    for (const auto& name : stranded) put(name, "half");
    for (const auto& name : kept) put(name, "kept");
    // One write opens the operation's folder and the other the records folder, so both must run
    // before the leftovers are checked.
    ASSERT_TRUE(retirement.writeHistory(record.operation, 0, "profile"));
    ASSERT_TRUE(retirement.writeRecord(record.operation, sha256Hex(text), text));
    for (const auto& name : stranded) EXPECT_EQ(contents(name), std::nullopt) << name;
    for (const auto& name : kept) EXPECT_EQ(contents(name), "kept") << name;
}

}  // namespace
}  // namespace host
