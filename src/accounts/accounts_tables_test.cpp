// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "accounts/account_password.h"
#include "accounts/autologon/autologon_platform.h"
#include "accounts/autologon_startup.h"
#include "accounts/console_sessions.h"
#include "accounts/local_accounts.h"
#include "foundation/platform/filled_table_testing.h"

using host::testing::expectTableFilled;

TEST(AccountsTables, AccountPasswordAccess) {
    const auto table = host::account_password::nativeAccess();
    expectTableFilled("nativeAccess",
                      {
                          ZORVANE_MEMBER(table, resolveAccount),
                          ZORVANE_MEMBER(table, tryLogon),
                          ZORVANE_MEMBER(table, setPassword),
                          ZORVANE_MEMBER(table, minimumPasswordLength),
                          ZORVANE_MEMBER(table, probePassword),
                          ZORVANE_MEMBER(table, passwordSetAt),
                          ZORVANE_MEMBER(table, loadVerdicts),
                          ZORVANE_MEMBER(table, saveVerdicts),
                      },
                      {},
                      sizeof(table));
}

TEST(AccountsTables, AutologonPlatform) {
    const auto table = host::autologon::platformAutologonPlatform();
    expectTableFilled("platformAutologonPlatform",
                      {
                          ZORVANE_MEMBER(table, openKey),
                          ZORVANE_MEMBER(table, queryValue),
                          ZORVANE_MEMBER(table, keyCounts),
                          ZORVANE_MEMBER(table, writeWinlogonValue),
                          ZORVANE_MEMBER(table, retrieveLsaPassword),
                          ZORVANE_MEMBER(table, storeLsaPassword),
                          ZORVANE_MEMBER(table, logonInteractive),
                          ZORVANE_MEMBER(table, logonNetwork),
                          ZORVANE_MEMBER(table, observeLogon),
                      },
                      {},
                      sizeof(table));
}

TEST(AccountsTables, ConsoleSessionApi) {
    const auto table = host::platformConsoleSessionApi();
    expectTableFilled("platformConsoleSessionApi",
                      {
                          ZORVANE_MEMBER(table, processSessionId),
                          ZORVANE_MEMBER(table, activeConsoleSessionId),
                          ZORVANE_MEMBER(table, enumerateSessions),
                          ZORVANE_MEMBER(table, querySession),
                          ZORVANE_MEMBER(table, processToken),
                          ZORVANE_MEMBER(table, sessionUserToken),
                          ZORVANE_MEMBER(table, sessionUnlocked),
                          ZORVANE_MEMBER(table, connectSession),
                          ZORVANE_MEMBER(table, pause),
                      },
                      {},
                      sizeof(table));
}

TEST(AccountsTables, LocalAccountApi) {
    const auto table = host::platformLocalAccountApi();
    expectTableFilled("platformLocalAccountApi",
                      {
                          ZORVANE_MEMBER(table, userInfo4),
                          ZORVANE_MEMBER(table, userModals0),
                          ZORVANE_MEMBER(table, lookupSid),
                          ZORVANE_MEMBER(table, userInfo24),
                          ZORVANE_MEMBER(table, computerName),
                          ZORVANE_MEMBER(table, lookupName),
                          ZORVANE_MEMBER(table, setPassword),
                          ZORVANE_MEMBER(table, nowSeconds),
                      },
                      {},
                      sizeof(table));
}

TEST(AccountsTables, StartupRecoveryAccess) {
    const auto table = host::autologon::platformStartupRecoveryAccess();
    expectTableFilled("platformStartupRecoveryAccess",
                      {
                          ZORVANE_MEMBER(table, tickMs),
                          ZORVANE_MEMBER(table, toolPath),
                          ZORVANE_MEMBER(table, openToolFile),
                          ZORVANE_MEMBER(table, createProcess),
                          ZORVANE_MEMBER(table, processId),
                          ZORVANE_MEMBER(table, creationTime),
                          ZORVANE_MEMBER(table, imagePath),
                          ZORVANE_MEMBER(table, exitCode),
                          ZORVANE_MEMBER(table, queueWork),
                          ZORVANE_MEMBER(table, duplicateEvent),
                          ZORVANE_MEMBER(table, signalState),
                      },
                      {
                          {"toolPath", "the owner sets it from the installed tool's path it is made with (WindowsAutologonStartupOwner)"},
                      },
                      sizeof(table));
}
