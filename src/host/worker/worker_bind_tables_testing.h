// The bind's table as the launch and connect tables hold it, listed once for their guards.
#pragma once

#include "foundation/platform/filled_table_testing.h"

// The bind operations held in `table.path` (ServiceBindAccess), itself and each of them.
#define ZORVANE_SERVICE_BIND_PARTS(table, path)                                                             \
    ZORVANE_FIELD(table, path), ZORVANE_PART(table, path.selfIdentity), ZORVANE_PART(table, path.processId), \
        ZORVANE_PART(table, path.stillRunning), ZORVANE_PART(table, path.delegateSelf),                      \
        ZORVANE_PART(table, path.makeNonce), ZORVANE_PART(table, path.ownProcessId),                         \
        ZORVANE_PART(table, path.handleInheritable), ZORVANE_PART(table, path.handleIdentity),               \
        ZORVANE_PART(table, path.duplicateLocal), ZORVANE_PART(table, path.closeHandle)
