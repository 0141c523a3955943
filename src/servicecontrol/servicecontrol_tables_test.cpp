// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "foundation/platform/filled_table_testing.h"
#include "servicecontrol/service_control.h"
#include "servicecontrol/service_events.h"

using host::testing::expectTableFilled;

TEST(ServicecontrolTables, ServiceControlAccess) {
    const auto table = host::platformServiceControlAccess();
    expectTableFilled("platformServiceControlAccess",
                      {
                          ZORVANE_MEMBER(table, isAdministrator),
                          ZORVANE_MEMBER(table, openManager),
                          ZORVANE_MEMBER(table, openService),
                          ZORVANE_MEMBER(table, controlService),
                          ZORVANE_MEMBER(table, startService),
                          ZORVANE_MEMBER(table, queryStatus),
                          ZORVANE_MEMBER(table, enumerateServices),
                          ZORVANE_MEMBER(table, commandLineOf),
                          ZORVANE_MEMBER(table, executablePath),
                          ZORVANE_MEMBER(table, querySessionInfoEx),
                      },
                      {},
                      sizeof(table));
}

TEST(ServicecontrolTables, ServiceEventAccess) {
    const auto table = host::platformServiceEventAccess();
    expectTableFilled("platformServiceEventAccess",
                      {
                          ZORVANE_MEMBER(table, create),
                          ZORVANE_MEMBER(table, waitAny),
                          ZORVANE_MEMBER(table, wait),
                          ZORVANE_MEMBER(table, duplicateForWait),
                          ZORVANE_MEMBER(table, startSockets),
                          ZORVANE_MEMBER(table, cleanupSockets),
                          ZORVANE_MEMBER(table, tickMs),
                          ZORVANE_MEMBER(table, processId),
                          ZORVANE_MEMBER(table, watchTermination),
                      },
                      {
#ifdef _WIN32
                          {"watchTermination", "only the service control manager stops the service on Windows"},
#endif
                      },
                      sizeof(table));
}

TEST(ServicecontrolTables, ServiceHostAccess) {
    const auto table = host::platformServiceHostAccess();
    expectTableFilled("platformServiceHostAccess",
                      {
                          ZORVANE_MEMBER(table, runDispatcher),
                          ZORVANE_MEMBER(table, registerHandler),
                          ZORVANE_MEMBER(table, setStatus),
                      },
                      {},
                      sizeof(table));
}
