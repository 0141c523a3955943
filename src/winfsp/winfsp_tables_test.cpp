// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "foundation/platform/filled_table_testing.h"
#include "winfsp/winfsp_machine.h"

using host::testing::expectTableFilled;

// The table comes from platformMachineAccess, not from FakeMachine, and the test itself calls none
// of its operations, so it needs no installed WinFsp. The names listed are the same ones that
// FakeMachine::access fills. An operation added to MachineAccess therefore has to be added to this
// list and to the fake; the table's size is handed over together with the list.
TEST(WinfspTables, MachineAccess) {
    const auto table = zorvane::winfsp::platformMachineAccess();
    expectTableFilled("platformMachineAccess",
                      {
                          ZORVANE_MEMBER(table, relatedProductVersions),
                          ZORVANE_MEMBER(table, installDir),
                          ZORVANE_MEMBER(table, pathKind),
                          ZORVANE_MEMBER(table, fileVersion),
                          ZORVANE_MEMBER(table, openHeld),
                          ZORVANE_MEMBER(table, signatureTrusted),
                          ZORVANE_MEMBER(table, systemDirectory),
                          ZORVANE_MEMBER(table, privateLogFolder),
                          ZORVANE_MEMBER(table, randomName),
                          ZORVANE_MEMBER(table, runProcess),
                          ZORVANE_MEMBER(table, sleep),
                          ZORVANE_MEMBER(table, deleteFile),
                          ZORVANE_MEMBER(table, checkDll),
                          ZORVANE_MEMBER(table, writeInstallRecord),
                      },
                      {},
                      sizeof(table));
}
