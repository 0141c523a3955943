// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "display/journals/journal_file_access.h"
#include "foundation/platform/filled_table_testing.h"

using host::testing::expectTableFilled;

TEST(DisplayJournalsTables, JournalFileSystem) {
    const auto table = host::platformJournalFileSystem();
    expectTableFilled("platformJournalFileSystem",
                      {
                          ZORVANE_MEMBER(table, attributes),
                          ZORVANE_MEMBER(table, openRead),
                          ZORVANE_MEMBER(table, information),
                          ZORVANE_MEMBER(table, readExact),
                          ZORVANE_MEMBER(table, createNew),
                          ZORVANE_MEMBER(table, writeAll),
                          ZORVANE_MEMBER(table, flush),
                          ZORVANE_MEMBER(table, close),
                          ZORVANE_MEMBER(table, move),
                          ZORVANE_MEMBER(table, remove),
                          ZORVANE_MEMBER(table, tempSuffix),
                          ZORVANE_MEMBER(table, listFiles),
                      },
                      {},
                      sizeof(table));
}
