// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "foundation/platform/filled_table_testing.h"
#include "setup/engine/native_display_package.h"
#include "setup/engine/payload_files.h"
#include "setup/engine/restart_actions.h"
#include "setup/engine/script_runner.h"
#include "setup/engine/service_update.h"
#include "setup/engine/setup_entry.h"
#include "setup/engine/shortcuts.h"
#include "setup/engine/update_handoff.h"

using host::testing::expectTableFilled;

// Each test here takes one table from its platform factory and hands expectTableFilled four
// things: the factory's name, the operations listed by hand through ZORVANE_MEMBER, the operations
// allowed to be empty with a reason for each, and sizeof(table). The tests only fetch the tables
// and call none of their operations, so they touch no certificate store, registry or file
// themselves. When a table gains an operation, its list has to gain the same entry, because
// nothing here derives the list from the type.
TEST(SetupEngineTables, CertificateStores) {
    const auto table = host::setup::platformCertificateStores();
    expectTableFilled("platformCertificateStores",
                      {
                          ZORVANE_MEMBER(table, holds),
                      },
                      {},
                      sizeof(table));
}

// The exception list is empty, so all thirteen operations must be bound. Reads and writes come as
// four pairs, one for each value type, and the remaining five work on whole keys. The fuzz target
// binds the same thirteen to an in-memory map, so a change to this table has to be carried over
// there too.
TEST(SetupEngineTables, HandoffRegistry) {
    const auto table = host::setup::platformHandoffRegistry();
    expectTableFilled("platformHandoffRegistry",
                      {
                          ZORVANE_MEMBER(table, readDword),
                          ZORVANE_MEMBER(table, readQword),
                          ZORVANE_MEMBER(table, readString),
                          ZORVANE_MEMBER(table, readBinary),
                          ZORVANE_MEMBER(table, writeDword),
                          ZORVANE_MEMBER(table, writeQword),
                          ZORVANE_MEMBER(table, writeString),
                          ZORVANE_MEMBER(table, writeBinary),
                          ZORVANE_MEMBER(table, keyExists),
                          ZORVANE_MEMBER(table, createKey),
                          ZORVANE_MEMBER(table, deleteTree),
                          ZORVANE_MEMBER(table, keyIsEmpty),
                          ZORVANE_MEMBER(table, deleteKey),
                      },
                      {},
                      sizeof(table));
}

// Reading, folder checks, the final move and deletion sit in one table, so an unbound late step
// such as moveReplacing shows up here and not halfway through a copy.
TEST(SetupEngineTables, PayloadFileAccess) {
    const auto table = host::setup::platformPayloadFileAccess();
    expectTableFilled("platformPayloadFileAccess",
                      {
                          ZORVANE_MEMBER(table, open),
                          ZORVANE_MEMBER(table, attributes),
                          ZORVANE_MEMBER(table, createDirectory),
                          ZORVANE_MEMBER(table, longPath),
                          ZORVANE_MEMBER(table, folderIsEmpty),
                          ZORVANE_MEMBER(table, isCanonicalDrivePath),
                          ZORVANE_MEMBER(table, moveReplacing),
                          ZORVANE_MEMBER(table, deleteFileByName),
                      },
                      {},
                      sizeof(table));
}

// The small queries lastPipeError and tickMs are listed beside createPipe and startProcess, since
// an empty one would otherwise come to light only during a script run.
TEST(SetupEngineTables, ScriptRunAccess) {
    const auto table = host::setup::platformScriptRunAccess();
    expectTableFilled("platformScriptRunAccess",
                      {
                          ZORVANE_MEMBER(table, createPipe),
                          ZORVANE_MEMBER(table, lastPipeError),
                          ZORVANE_MEMBER(table, startProcess),
                          ZORVANE_MEMBER(table, tickMs),
                      },
                      {},
                      sizeof(table));
}

// This is the one table here with a permitted gap. runWindow stays in the member list and is also
// named in the exceptions with its reason, because the engine can't reach up to the window code. A
// program using this environment therefore has to bind runWindow itself before a command line that
// leads to the window is run.
TEST(SetupEngineTables, SetupEntryEnvironment) {
    const auto table = host::setup::platformSetupEntryEnvironment();
    expectTableFilled("platformSetupEntryEnvironment",
                      {
                          ZORVANE_MEMBER(table, isAdministrator),
                          ZORVANE_MEMBER(table, showAdministratorMessage),
                          ZORVANE_MEMBER(table, stagedInstallerFolder),
                          ZORVANE_MEMBER(table, runServiceUpdate),
                          ZORVANE_MEMBER(table, writeError),
                          ZORVANE_MEMBER(table, readHandoff),
                          ZORVANE_MEMBER(table, nowFiletime),
                          ZORVANE_MEMBER(table, runWindow),
                      },
                      {
                          {"runWindow", "the setup window lives above the engine: the setup program's main binds runSetupWindow"},
                      },
                      sizeof(table));
}

// The fake system in setup_engine_test.cpp binds only the first five of these operations. Its
// tests therefore say nothing about writeResultFile, createDiagnosticFile or environmentVariable
// being bound, and this check does.
TEST(SetupEngineTables, SetupSystemAccess) {
    const auto table = host::setup::platformSetupSystemAccess();
    expectTableFilled("platformSetupSystemAccess",
                      {
                          ZORVANE_MEMBER(table, kindOf),
                          ZORVANE_MEMBER(table, readSmallFile),
                          ZORVANE_MEMBER(table, listFolder),
                          ZORVANE_MEMBER(table, parentImagePath),
                          ZORVANE_MEMBER(table, isProtectedDirectory),
                          ZORVANE_MEMBER(table, writeResultFile),
                          ZORVANE_MEMBER(table, createDiagnosticFile),
                          ZORVANE_MEMBER(table, environmentVariable),
                      },
                      {},
                      sizeof(table));
}

// COM initialization is an operation of its own beside createLink, so filling the link operation
// alone is not enough for this table to pass.
TEST(SetupEngineTables, ShortcutAccess) {
    const auto table = host::setup::platformShortcutAccess();
    expectTableFilled("platformShortcutAccess",
                      {
                          ZORVANE_MEMBER(table, createLink),
                          ZORVANE_MEMBER(table, notify),
                          ZORVANE_MEMBER(table, initializeCom),
                          ZORVANE_MEMBER(table, shellExecuteAsDesktopUser),
                      },
                      {},
                      sizeof(table));
}

// launchAsDesktopUser is separate from shellExecuteAsDesktopUser in the shortcut table. Binding
// one leaves the other empty, which is why both tables are checked.
TEST(SetupEngineTables, TrayRelaunchAccess) {
    const auto table = host::setup::platformTrayRelaunchAccess();
    expectTableFilled("platformTrayRelaunchAccess",
                      {
                          ZORVANE_MEMBER(table, isTrayRunning),
                          ZORVANE_MEMBER(table, installedProgramFolder),
                          ZORVANE_MEMBER(table, isPlainFile),
                          ZORVANE_MEMBER(table, launchAsDesktopUser),
                      },
                      {},
                      sizeof(table));
}
