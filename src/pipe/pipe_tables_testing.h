// The pipe tables as the tables that hold them list them for their guards: each operation by
// name, so that one list serves every holder.
#pragma once

#include "foundation/platform/filled_table_testing.h"

// The pipe I/O held in `table.path` (PipeIoAccess), itself and each of its operations.
#define ZORVANE_PIPE_IO_PARTS(table, path)                                                \
    ZORVANE_FIELD(table, path), ZORVANE_PART(table, path.open), ZORVANE_PART(table, path.steadyMs), \
        ZORVANE_PART(table, path.cancelAndClose)

// The local pipe ends held in `table.path` (LocalPipeAccess), likewise.
#define ZORVANE_LOCAL_PIPE_PARTS(table, path)                                                          \
    ZORVANE_FIELD(table, path), ZORVANE_PIPE_IO_PARTS(table, path.io), ZORVANE_PART(table, path.createServer), \
        ZORVANE_PART(table, path.connect), ZORVANE_PART(table, path.signalStop),                       \
        ZORVANE_PART(table, path.disconnect), ZORVANE_PART(table, path.clientProcessId),               \
        ZORVANE_PART(table, path.serverProcessId), ZORVANE_PART(table, path.openClient),               \
        ZORVANE_PART(table, path.currentProcessId)
