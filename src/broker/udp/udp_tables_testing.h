// The UDP tables as the tables that hold them list them for their guards: each operation by name,
// so that one list serves every holder.
#pragma once

#include "foundation/platform/filled_table_testing.h"

// The sockets held in `table.path` (UdpSocketAccess), itself and each of its operations.
#define ZORVANE_UDP_SOCKET_PARTS(table, path)                                                                   \
    ZORVANE_FIELD(table, path), ZORVANE_PART(table, path.startup), ZORVANE_PART(table, path.cleanup),            \
        ZORVANE_PART(table, path.openSocket), ZORVANE_PART(table, path.closeSocket),                             \
        ZORVANE_PART(table, path.socketEvent), ZORVANE_PART(table, path.receiveFrom),                            \
        ZORVANE_PART(table, path.sendTo), ZORVANE_PART(table, path.resolve), ZORVANE_PART(table, path.createEvent), \
        ZORVANE_PART(table, path.setEvent), ZORVANE_PART(table, path.resetEvent), ZORVANE_PART(table, path.isSet), \
        ZORVANE_PART(table, path.createTimer), ZORVANE_PART(table, path.setTimer), ZORVANE_PART(table, path.waitAny)

// A leg's platform held in `table.path` (UdpLegPlatform), likewise.
#define ZORVANE_UDP_LEG_PARTS(table, path)                                                                     \
    ZORVANE_FIELD(table, path), ZORVANE_UDP_SOCKET_PARTS(table, path.sockets), ZORVANE_PART(table, path.crypto), \
        ZORVANE_PART(table, path.nowUs), ZORVANE_PART(table, path.randomToken)
