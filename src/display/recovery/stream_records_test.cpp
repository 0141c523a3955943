// Every reader of a stream record refuses a text its JSON parser cannot read with the record
// family's one reason, as it refuses a text that breaks any other rule: what a crash or another
// writer left is told by that code, never by the parser's own wording.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "display/journals/journal_testing.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/journals/stream_profile/stream_viewport_receipts.h"
#include "display/recovery/expired/expired_console_record.h"
#include "display/recovery/reclaim_record.h"
#include "display/recovery/recovery_testing.h"
#include "display/recovery/retirement/retirement_record.h"
#include "foundation/files/file_text_testing.h"
#include "foundation/platform/build_dirs_testing.h"

namespace host {
namespace {

namespace fs = std::filesystem;

const fs::path kRecords = fs::path(ZORVANE_SOURCE_DIR) / "src/display/journals/journal_records_fuzz_corpus";
const fs::path kReceipts = fs::path(ZORVANE_SOURCE_DIR) / "src/display/journals/stream_profile/stream_receipts_fuzz_corpus";

NativeStreamReclaimRecord reclaimRecord() {
    NativeStreamReclaimRecord r;
    r.stream = "stream-1";
    r.profileOperation = std::string(64, 'b');
    r.deviceInstanceId = "ROOT\\DISPLAY\\0001";
    r.session = 2;
    r.operation = std::string(64, 'd');
    r.launchSha256 = std::string(64, 'a');
    r.profileSha256 = std::string(64, 'e');
    r.runtimeSha256 = std::string(64, 'f');
    r.previous = 0x6000000000000001ULL;
    r.replacement = 0x6000000000000002ULL;
    r.generation = 4;
    r.service = {700, 0x01d0000000000001ULL};
    r.worker = {701, 0x01d0000000000002ULL};
    return r;
}

TEST(StreamRecordReaders, TextsTheJsonParserRefusesAreInvalidRecords) {
    struct Reader {
        const char* name;
        std::string valid;  // a whole record, cut short below
        std::function<void(const std::string&)> parse;
    };
    const std::vector<Reader> readers = {
        {"launch", testing::fileText(kRecords / "native-stream-launch.json"),
         [](const std::string& t) { parseNativeStreamLaunch(t); }},
        {"profile", testing::fileText(kRecords / "native-stream-profile.json"),
         [](const std::string& t) { parseNativeStreamProfile(t); }},
        {"retirement", nativeStreamRetirementJson(testing::retiredRecord()),
         [](const std::string& t) { parseNativeStreamRetirement(t); }},
        {"reclaim", nativeStreamReclaimJson(reclaimRecord()), [](const std::string& t) { parseNativeStreamReclaim(t); }},
        {"expired console", nativeStreamExpiredConsoleJson(testing::expiredRecord()),
         [](const std::string& t) { parseNativeStreamExpiredConsole(t); }},
        {"viewport commit", testing::fileText(kReceipts / "native-stream-viewport-commit.json"),
         [](const std::string& t) { parseNativeStreamViewportCommit(t); }},
        {"track commit", testing::fileText(kReceipts / "native-stream-track-commit.json"),
         [](const std::string& t) { parseNativeStreamTrackCommit(t); }},
        {"viewport cancel", testing::fileText(kReceipts / "native-stream-viewport-cancel.json"),
         [](const std::string& t) { parseNativeStreamViewportCancel(t); }},
        {"any receipt", testing::fileText(kReceipts / "native-stream-viewport-commit.json"),
         [](const std::string& t) { parseViewportReceipt(t); }},
    };
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.name);
        ASSERT_EQ(testing::errorText([&] { reader.parse(reader.valid); }), "") << "the whole record reads";
        struct Case {
            const char* name;
            std::string text;
        };
        for (const Case& c : std::initializer_list<Case>{
                 {"cut in half", reader.valid.substr(0, reader.valid.size() / 2)},
                 {"the last byte missing", reader.valid.substr(0, reader.valid.size() - 1)},
                 {"an object opened", "{"},
                 {"a member without a value", "{\"schema\":}"},
                 {"a comma before the end", "{\"schema\":1,}"},
                 {"a key twice", "{\"schema\":1,\"schema\":1}"},
                 {"bytes after the record", reader.valid + "x"},
                 {"nested past the bound", std::string(40, '[') + std::string(40, ']')},
             }) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(testing::errorText([&] { reader.parse(c.text); }), "native_stream_journal_invalid");
        }
    }
}

}  // namespace
}  // namespace host
