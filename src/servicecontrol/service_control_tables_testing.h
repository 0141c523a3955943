// The service control manager's client table as the tables that hold it list it for their
// guards: each operation by name, so that one list serves every holder.
#pragma once

#include "foundation/platform/filled_table_testing.h"

// The client calls held in `table.path` (ServiceControlAccess), itself and each of its operations.
#define ZORVANE_SERVICE_CONTROL_PARTS(table, path)                                                              \
    ZORVANE_FIELD(table, path), ZORVANE_PART(table, path.isAdministrator), ZORVANE_PART(table, path.openManager), \
        ZORVANE_PART(table, path.openService), ZORVANE_PART(table, path.controlService),                         \
        ZORVANE_PART(table, path.startService), ZORVANE_PART(table, path.queryStatus),                           \
        ZORVANE_PART(table, path.enumerateServices), ZORVANE_PART(table, path.commandLineOf),                    \
        ZORVANE_PART(table, path.executablePath), ZORVANE_PART(table, path.querySessionInfoEx)
