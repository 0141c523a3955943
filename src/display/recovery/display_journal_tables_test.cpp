// The file tables of the native display journals, the retirement files, the display v2 state and
// the native reset, as the product builds them over a path: no operation left empty.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "display/journals/baseline_journal.h"
#include "display/journals/journal_file_access.h"
#include "display/journals/owner_identity.h"
#include "display/journals/runtime_journal.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/journals/stream_profile/stream_viewport_receipts.h"
#include "display/recovery/expired/expired_console_record.h"
#include "display/recovery/native_reset_commit.h"
#include "display/recovery/reclaim_record.h"
#include "display/recovery/retirement/retirement_record.h"
#include "display/v2/v2_state.h"
#include "foundation/platform/filled_table_testing.h"

namespace host {
namespace {

using testing::expectTableFilled;

const std::u16string kPrivate = u"C:\\ProgramData\\Zorvane\\Host\\private\\";
const std::u16string kPath = kPrivate + u"journal.json";

void expectJournalFilled(const std::string& filler, const NativeRuntimeJournalAccess& table) {
    expectTableFilled(filler, {ZORVANE_MEMBER(table, read), ZORVANE_MEMBER(table, replace)}, {}, sizeof(table));
}

TEST(DisplayJournalTables, EachJournalFileFiller) {
    const JournalTrust trusted = trustedSystemPathPredicate();
    const auto at = [](const char16_t* name) { return kPrivate + name; };
    const struct {
        const char* filler;
        std::function<NativeRuntimeJournalAccess()> make;
    } cases[] = {
        {"nativeJournalFileAccess",
         [&] { return nativeJournalFileAccess(at(u"journal.json"), 4096, [](const std::string&) {}, trusted); }},
        {"nativeRuntimeFileAccess", [&] { return nativeRuntimeFileAccess(at(u"native-display-runtime.json"), trusted); }},
        {"nativeBaselineFileAccess", [&] { return nativeBaselineFileAccess(at(u"native-display-baseline.json"), trusted); }},
        {"nativeDisplayIdentityFileAccess",
         [&] { return nativeDisplayIdentityFileAccess(at(u"native-display.dpapi"), trusted); }},
        {"nativeStreamLaunchFileAccess",
         [&] { return nativeStreamLaunchFileAccess(at(u"native-stream-launch.json"), trusted); }},
        {"nativeStreamProfileFileAccess",
         [&] { return nativeStreamProfileFileAccess(at(u"native-stream-profile.json"), trusted); }},
        {"nativeStreamViewportReceiptFileAccess",
         [&] { return nativeStreamViewportReceiptFileAccess(at(u"native-stream-viewport-commit.json"), trusted); }},
        {"nativeStreamViewportCommitFileAccess",
         [&] { return nativeStreamViewportCommitFileAccess(at(u"native-stream-viewport-commit.json"), trusted); }},
        {"nativeStreamExpiredConsoleFileAccess",
         [&] { return nativeStreamExpiredConsoleFileAccess(at(u"native-stream-expired-console.json"), trusted); }},
        {"nativeStreamExpiredConsoleHistoryAccess",
         [&] { return nativeStreamExpiredConsoleHistoryAccess(at(u"history"), std::string(64, 'a'), trusted); }},
        {"nativeStreamReclaimFileAccess",
         [&] { return nativeStreamReclaimFileAccess(at(u"native-stream-reclaim.json"), trusted); }},
        {"nativeStreamRetirementMarkerAccess",
         [&] { return nativeStreamRetirementMarkerAccess(at(u"native-stream-retirement.json"), trusted); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filler);
        expectJournalFilled(c.filler, c.make());
    }
}

TEST(DisplayJournalTables, NativeStreamRetirementIo) {
    const auto table =
        nativeStreamRetirementFileAccess(u"C:\\ProgramData\\Zorvane\\Host\\private", trustedSystemPathPredicate());
    expectTableFilled("nativeStreamRetirementFileAccess",
                      {
                          ZORVANE_FIELD(table, marker),
                          ZORVANE_PART(table, marker.read),
                          ZORVANE_PART(table, marker.replace),
                          ZORVANE_FIELD(table, journals),
                          ZORVANE_MEMBER(table, readHistory),
                          ZORVANE_MEMBER(table, writeHistory),
                          ZORVANE_MEMBER(table, removeJournal),
                          ZORVANE_MEMBER(table, readRecord),
                          ZORVANE_MEMBER(table, writeRecord),
                      },
                      {}, sizeof(table));
    for (std::size_t i = 0; i < table.journals.size(); ++i) {
        SCOPED_TRACE("journal " + std::to_string(i));
        expectJournalFilled("nativeStreamRetirementFileAccess", table.journals[i]);
    }
}

TEST(DisplayJournalTables, DisplayV2Store) {
    const auto table = displayV2FileStore(kPath, trustedSystemPathPredicate());
    expectTableFilled("displayV2FileStore",
                      {
                          ZORVANE_MEMBER(table, read),
                          ZORVANE_MEMBER(table, write),
                          ZORVANE_MEMBER(table, remove),
                          ZORVANE_MEMBER(table, quarantine),
                      },
                      {}, sizeof(table));
}

TEST(DisplayJournalTables, NativeResetIo) {
    const auto table = nativeResetIo("ROOT\\DISPLAY\\0000");
    expectTableFilled("nativeResetIo",
                      {
                          ZORVANE_MEMBER(table, readLeases),
                          ZORVANE_MEMBER(table, driverLeaseState),
                          ZORVANE_MEMBER(table, archive),
                      },
                      {}, sizeof(table));
}

}  // namespace
}  // namespace host
