// The launch identity's table as the bridge's platform holds it, listed for its guard.
#pragma once

#include "broker/status/status_tables_testing.h"
#include "foundation/platform/filled_table_testing.h"
#include "servicecontrol/service_control_tables_testing.h"

// The identity checks held in `table.path` (LaunchIdentityAccess), itself and each of them.
#define ZORVANE_LAUNCH_IDENTITY_PARTS(table, path)                                                        \
    ZORVANE_FIELD(table, path), ZORVANE_SERVICE_CONTROL_PARTS(table, path.serviceControl),                 \
        ZORVANE_SERVICE_EXECUTABLE_PARTS(table, path.serviceExecutable), ZORVANE_PART(table, path.currentProcessId), \
        ZORVANE_PART(table, path.runsAsLocalSystem), ZORVANE_PART(table, path.selfImageMatches),           \
        ZORVANE_PART(table, path.processImageMatches), ZORVANE_PART(table, path.selfIdentity),             \
        ZORVANE_PART(table, path.processIdentity), ZORVANE_PART(table, path.recoveryScopeForSession),      \
        ZORVANE_PART(table, path.processScope), ZORVANE_PART(table, path.processRunning)
