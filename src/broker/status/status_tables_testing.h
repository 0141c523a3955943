// The status tables as the tables that hold them list them for their guards: each operation by
// name, so that one list serves every holder.
#pragma once

#include "foundation/platform/filled_table_testing.h"
#include "pipe/pipe_tables_testing.h"

// The status pipe's calls held in `table.path` (BrokerStatusPipeAccess), itself and each of them.
#define ZORVANE_BROKER_STATUS_PIPE_PARTS(table, path)                                                          \
    ZORVANE_FIELD(table, path), ZORVANE_LOCAL_PIPE_PARTS(table, path.pipe), ZORVANE_PART(table, path.openProcess), \
        ZORVANE_PART(table, path.processCreationTime), ZORVANE_PART(table, path.processIsRunning),               \
        ZORVANE_PART(table, path.processImagePath), ZORVANE_PART(table, path.processRunsAsLocalSystem),          \
        ZORVANE_PART(table, path.tickMs)

// The service executable's checks held in `table.path` (ServiceExecutableAccess), likewise.
#define ZORVANE_SERVICE_EXECUTABLE_PARTS(table, path)                                                    \
    ZORVANE_FIELD(table, path), ZORVANE_PART(table, path.queryConfig),                                     \
        ZORVANE_PART(table, path.programFilesDirectory), ZORVANE_PART(table, path.isTrustedSystemPath)
